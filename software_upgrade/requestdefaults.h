#pragma once

#include <QSslConfiguration>
#include <QString>

class QNetworkRequest;

// Certificate chain and host name checked against the platform's trust store, and only
// the TLS library's secure protocols: the configuration every request of the agent uses.
QSslConfiguration VerifyingSslConfiguration();

// What every request of the agent carries besides its own headers: the TLS configuration
// above, redirects never followed and HTTP/1.1 only. Qt 6 follows redirects and offers
// HTTP/2 over TLS unless told otherwise, Qt 5 does neither; both are set here so that
// either build sends the same requests and never takes a file from another address.
void ApplyRequestDefaults(QNetworkRequest &request);

// Whether an address names an HTTP(S) resource. Addresses come from the network, and Qt
// would also fetch file:, qrc: or data: ones: a local file taken for a reply or a release.
bool IsHttpAddress(const QString &address);
