#!/usr/bin/env bash
# Registers the station for the current user: the application launcher, the handler of
# pellixprint: links, and (with sudo when not root) the udev rule that lets the logged-in user
# reach the label printer.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
station="${1:?usage: install-desktop.sh PATH/TO/pellix_print}"

applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$applications"
sed "s|@STATION@|$station|g" "$top/packaging/linux/pellix-print.desktop.in" \
    >"$applications/pellix-print.desktop"
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor/scalable/apps"
mkdir -p "$icons"
install -m 0644 "$top/packaging/linux/pellix-print.svg" "$icons/pellix-print.svg"
if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$applications" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null; then
    xdg-mime default pellix-print.desktop x-scheme-handler/pellixprint >/dev/null 2>&1 || true
fi

rule="$top/packaging/linux/60-pellix-print.rules"
if [ -f "$rule" ] && [ -d /etc/udev/rules.d ]; then
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    if ! cmp -s "$rule" /etc/udev/rules.d/60-pellix-print.rules; then
        "${sudo[@]}" install -m 0644 "$rule" /etc/udev/rules.d/60-pellix-print.rules
        if command -v udevadm >/dev/null; then
            "${sudo[@]}" udevadm control --reload-rules >/dev/null 2>&1 || true
            "${sudo[@]}" udevadm trigger --subsystem-match=usb >/dev/null 2>&1 || true
        fi
    fi
fi
