#pragma once

#include <QList>
#include <QSslCertificate>
#include <optional>

namespace pellix::host {

// Where the certificate authorities given with --trust-ca are trusted besides the system's.
struct TrustedAuthorities {
    QList<QSslCertificate> relay;
    // The release feed and the installer download; none: the same as the relay.
    std::optional<QList<QSslCertificate>> updates;
};

// A shipped station (`testBuild` false) trusts them for the relay only: whatever the command
// line says, its updates keep the system's authorities. A test build, which signs and serves
// its releases itself, trusts them for both.
TrustedAuthorities trustedAuthorities(const QList<QSslCertificate>& fromCommandLine,
                                      bool testBuild);

} // namespace pellix::host
