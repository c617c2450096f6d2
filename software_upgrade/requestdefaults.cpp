/*
 * Fixes the transport settings of a request, and judges an address by its scheme alone, whatever
 * its host or path.
 */
#include "requestdefaults.h"

#include <QNetworkRequest>
#include <QSslSocket>
#include <QUrl>

QSslConfiguration VerifyingSslConfiguration()
{
    // A copy: the changes below leave the process-wide default as it was.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    return config;
}

void ApplyRequestDefaults(QNetworkRequest &request)
{
    request.setSslConfiguration(VerifyingSslConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
}

bool IsHttpAddress(const QString &address)
{
    // A relative address has an empty scheme and is refused.
    const QString scheme = QUrl(address, QUrl::TolerantMode).scheme().toLower();
    return scheme == "http" || scheme == "https";
}
