#pragma once

#include <QByteArray>

namespace pellix::sim {

// A throw-away certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, all in PEM. Made fresh at each start; nothing is kept on disk unless asked.
struct Certificates {
    QByteArray authorityPem;
    QByteArray serverCertificatePem;
    QByteArray serverKeyPem;
};

// Throws std::runtime_error when OpenSSL fails.
Certificates generateCertificates();

} // namespace pellix::sim
