#pragma once

#include <QString>

class QNetworkReply;

// One line that says why an exchange with a host failed, so that a machine that never
// updates can be diagnosed from its log: the address, the network error code and its
// text, the HTTP status when the host answered, and for a redirect (never followed) the
// address it pointed to. Parts that do not apply are left out.
QString DescribeReplyFailure(const QNetworkReply *reply);
