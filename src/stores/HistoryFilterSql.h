// A history filter as SQL: the WHERE clause both stores (the local file and the team server) put
// after their own SELECT, and the values bound to its placeholders, in order.
#pragma once

#include "stores/History.h"

#include <QString>
#include <QVariantList>

struct THistoryWhere {
    QString Sql; // " WHERE ..." or empty
    QVariantList Values;
};

// SinceCast follows the start time's placeholder ("::timestamptz" where the column is a time).
THistoryWhere HistoryWhere(const THistoryFilter& Filter, const QString& SinceCast = {});
