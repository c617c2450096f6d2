/*
 * Builds the line from the reply's state, attributes and headers at the moment of the call. The
 * body is not read, so it stays available to the caller.
 */
#include "replyfailure.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

QString DescribeReplyFailure(const QNetworkReply *reply)
{
    QString line = QString("url = %1 NetworkError = %2 (%3)")
                       .arg(reply->url().toString(QUrl::FullyEncoded))
                       .arg(int(reply->error()))
                       .arg(reply->error() == QNetworkReply::NoError ? QString("no network error")
                                                                     : reply->errorString());
    // The attribute is invalid when no HTTP answer came, as after a refused connection; the line
    // then goes without status and reason.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        line += QString(" HTTP %1").arg(status.toInt());
        const QByteArray reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        if (!reason.isEmpty())
            line += ' ' + QString::fromLatin1(reason);
    }
    const QByteArray location = reply->rawHeader("Location");
    if (!location.isEmpty())
        line += " Location = " + QString::fromLatin1(location);
    return line;
}
