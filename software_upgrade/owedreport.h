#pragma once

#include "recordfield.h"

// An installation report owed to the callback host (pendingReports), and the body it is
// posted with.
class OwedReport
{
public:
    static OwedReport of(int productId, int releaseVersionId);
    static Parsed<OwedReport> parse(const QJsonValue &value);

    int productId() const { return product; }
    int releaseVersionId() const { return releaseId; }
    bool sameAs(const OwedReport &other) const { return product == other.product && releaseId == other.releaseId; }

    const QJsonValue &json() const { return source; }
    // What the report is posted with: the same object.
    QJsonObject body() const { return source.toObject(); }

private:
    QJsonValue source;
    int product = 0;
    int releaseId = 0;
};
