/*
 * Relay trust always takes the command-line authorities; outside test builds, updates get an empty
 * extra list instead of sharing them.
 */
#include "pellix_print/host/update_trust.h"

namespace pellix::host {

TrustedAuthorities trustedAuthorities(const QList<QSslCertificate>& fromCommandLine,
                                      bool testBuild) {
    TrustedAuthorities trusted;
    trusted.relay = fromCommandLine;
    if (!testBuild) {
        trusted.updates = QList<QSslCertificate>();
    }
    return trusted;
}

} // namespace pellix::host
