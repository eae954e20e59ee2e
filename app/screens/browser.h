#pragma once

#include "engine/url_opener.h"

#include <QObject>
#include <QUrl>

namespace pellix::app {

// The engine's URL opener as the screens see it: hands a web page to the default browser.
class Browser : public QObject {
    Q_OBJECT
public:
    explicit Browser(engine::UrlOpener& opener, QObject* parent = nullptr)
        : QObject(parent)
        , opener_(opener) {}

    // Answers whether the browser could be asked to open the page.
    Q_INVOKABLE bool open(const QUrl& url) { return opener_.open(url); }

private:
    engine::UrlOpener& opener_;
};

} // namespace pellix::app
