#pragma once

#include <QUrl>

namespace pellix::engine {

// Opens a web page in the person's default browser.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Answers whether the browser could be asked to open it.
    virtual bool open(const QUrl& url) = 0;
};

// The desktop's own opener (xdg-open and friends through Qt).
class DesktopUrlOpener : public UrlOpener {
public:
    bool open(const QUrl& url) override;
};

} // namespace pellix::engine
