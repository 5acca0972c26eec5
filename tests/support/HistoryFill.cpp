/*
 * Inserts synthetic firmware records into a local history file. THistoryStore first opens, and so
 * makes or updates, the file. A separate SQLite connection then runs one recursive insert that
 * produces all the rows.
 */
#include "HistoryFill.h"

#include "stores/HistoryStore.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace testsupport {

bool FillHistory(const QString& Path, int Count, const QString& Computer, int64_t FirstSerial, QString* Error)
{
    {
        // The store is closed at the end of this block, before the raw connection opens the same
        // file.
        THistoryStore store(Path.toStdString());
        if (!store.Open()) {
            if (Error)
                *Error = QString::fromStdString(store.Problem());
            return false;
        }
    }
    const QString name = "history-fill";
    bool ok = false;
    {
        // A named connection, so that removeDatabase below can drop it. db and q leave scope
        // first, since Qt expects no live handle when a connection is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(Path);
        QSqlQuery q(db);
        // The three placeholders take Count, Computer and FirstSerial in that order. Row i starts
        // i+60 and ends i+30 seconds before now, gets serial FirstSerial+i and module NAD 10 + i
        // mod 100, so i = 105 gives 15. The record id is random hex shaped like a version 4 UUID.
        ok = db.open() && q.prepare(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
            "INSERT INTO service_history (record_uuid, operation, started_utc, ended_utc, computer, os_user,"
            " program_version, controller_nad, controller_ip, module_nad_before, module_nad_after, serial,"
            " card_id, card_name, version_before, version_after, file_name, file_size, file_sha256, status,"
            " blocks_written, block_retries, seconds) "
            "SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2)"
            " || '-a' || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))),"
            " 'firmware', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i + 60) || ' seconds'),"
            " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i + 30) || ' seconds'), ?, 'service', '1.0.0.0',"
            " 5, '127.0.0.2', 10 + i % 100, 10 + i % 100, ? + i, 29, 'MBX-AIO8', '3.4.0.0', '3.5.0.0',"
            " '/firmware/aio8.hex', 65536, 'ab12', 'ok', 256, 0, 30.0 FROM n");
        q.addBindValue(Count);
        q.addBindValue(Computer);
        q.addBindValue(qlonglong(FirstSerial));
        ok = ok && q.exec();
        if (!ok && Error)
            *Error = q.lastError().text() + db.lastError().text();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace testsupport
