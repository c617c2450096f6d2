/*
 * A report made from two ids goes through the same parser as one read from JSON, so both keep
 * their source object.
 */
#include "owedreport.h"

OwedReport OwedReport::of(int productId, int releaseVersionId)
{
    return parse(QJsonObject{{"productId", productId}, {"releaseVersionId", releaseVersionId}}).view;
}

Parsed<OwedReport> OwedReport::parse(const QJsonValue &value)
{
    FieldReader fields(value);
    OwedReport report;
    report.source = value;
    report.product = fields.integer("productId");
    report.releaseId = fields.integer("releaseVersionId");
    return {report, fields.problem()};
}
