#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace pellix::host {

// What the command line asks of the station.
struct StationOptions {
    // A pellixprint: link to hand to the station (ours or the one already running).
    QString link;
    // Use the virtual label printer, writing what it prints into this folder.
    QString virtualPrinterDir;
    // A PEM file of extra certificate authorities (the simulated instance's, for the demo).
    QString trustCaFile;
    // The Secret Service name of the saved state (tests keep their own).
    QString secureStoreService;
    // Draw the window once into this PNG file, then quit.
    QString screenshotFile;
};

// Reads the arguments (without the program path). Prints help or an error and answers the exit
// code when the program should end at once.
std::optional<int> parseStationOptions(const QStringList& arguments, StationOptions& options);

// Prints the help and answers 0 when the arguments ask for it ("-h" or "--help" anywhere), so
// that it works before any window system is reached.
std::optional<int> answerHelp(const QStringList& arguments);

// What a second start hands to the running station: its first pellixprint: argument (the scheme
// in any letter case), or an empty text. Everything else it was given is left to the station's
// own checks, or is not the station's (Qt's own options).
QString handOverLink(const QStringList& arguments);

} // namespace pellix::host
