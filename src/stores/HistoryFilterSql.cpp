/*
 * Turns each set field of the filter into one condition, joined by AND after a single WHERE, and
 * appends its bound values in placeholder order.
 */
#include "stores/HistoryFilterSql.h"

THistoryWhere HistoryWhere(const THistoryFilter& Filter, const QString& SinceCast)
{
    THistoryWhere w;
    const auto add = [&w](const QString& Condition, const QVariantList& Bound) {
        w.Sql += (w.Sql.isEmpty() ? " WHERE " : " AND ") + Condition;
        w.Values += Bound;
    };
    if (Filter.Serial)
        add("serial = ?", {qlonglong(*Filter.Serial)});
    if (Filter.SerialUnknown)
        add("serial IS NULL", {});
    if (Filter.ControllerNAD)
        add("controller_nad = ?", {*Filter.ControllerNAD});
    // The NAD fills two placeholders, before and after, so it is bound twice.
    if (Filter.ModuleNAD)
        add("(module_nad_before = ? OR module_nad_after = ?)", {*Filter.ModuleNAD, *Filter.ModuleNAD});
    if (!Filter.SinceUtc.empty())
        add("started_utc >= ?" + SinceCast, {QString::fromStdString(Filter.SinceUtc)});
    return w;
}
