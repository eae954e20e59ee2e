#pragma once

#include <QVariantList>
#include <utility>

namespace pellix::app {

// A screen model announces its properties in groups, one signal per group, so a binding re-reads
// only when a value of its group changed. `last` holds the group's values as last announced:
// answers whether `now` differs, and keeps it when it does.
inline bool groupChanged(QVariantList& last, QVariantList now) {
    if (now == last) {
        return false;
    }
    last = std::move(now);
    return true;
}

} // namespace pellix::app
