#include "requestdefaults.h"

#include <QNetworkRequest>
#include <QSslSocket>

QSslConfiguration VerifyingSslConfiguration()
{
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
