#pragma once

#include <QSslConfiguration>

class QNetworkRequest;

// Certificate chain and host name checked against the platform's trust store, and only
// the TLS library's secure protocols: the configuration every request of the agent uses.
QSslConfiguration VerifyingSslConfiguration();

// What every request of the agent carries besides its own headers: the TLS configuration
// above, redirects never followed and HTTP/1.1 only. Qt 6 follows redirects and offers
// HTTP/2 over TLS unless told otherwise, Qt 5 does neither; both are set here so that
// either build sends the same requests and never takes a file from another address.
void ApplyRequestDefaults(QNetworkRequest &request);
