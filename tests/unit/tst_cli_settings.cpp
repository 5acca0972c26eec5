// The settings store over a private config folder: defaults, the round trip of the communication
// values, typed reads that refuse wrong types, numbers outside their range refused where they are
// loaded and where the Settings dialog sets them, and the protected password (never in clear on disk,
// a clear value of an earlier installation still used, a lost key reported).
#include "Fixtures.h"
#include "TestSupport.h"
#include "link/uCommSettings.h"
#include "link/uOBus.h"
#include "session/SettingsApply.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "stores/SettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <sodium.h>

// Each test gets a settings store and key file that start empty, inside a temporary config folder.
// So the checks on file contents, key presence and defaults do not depend on other tests or on the
// user's real configuration.
class TestSettingsStore : public QObject {
    Q_OBJECT

private:
    // Owns the temporary folder that XDG_CONFIG_HOME points at for the whole run. Both the
    // settings file and the key file live under it, and it is removed when the test object goes
    // away.
    QTemporaryDir fConfig;

    // The location QSettings uses for this organisation and application under the redirected
    // config folder. The raw-text checks read this file directly.
    QString IniPath() const { return fConfig.path() + "/Ardentia/KorvoMBXManager.conf"; }
    // Returns the settings file exactly as written to disk, so tests can search it for clear text.
    // If the file cannot be opened the result is empty, which makes every "contains" check fail
    // rather than pass silently.
    QByteArray IniBytes() const
    {
        QFile f(IniPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Every value differs from its default, including a password with a non-ASCII letter and a
    // zero info time-out. That way a round trip, or a partial load, shows which fields came from
    // the file.
    static TStoredSettings Sample()
    {
        TStoredSettings s;
        s.DirectConnection = true;
        s.CreateDebugLogs = true;
        s.Password = "Pümpe-42";
        s.EthernetAdapterID = "lo";
        s.TimeoutKorvoScan = 1500;
        s.TimeoutMBXDetection = 3000;
        s.TimeoutMBXInfo = 0;
        s.TimeoutMBXSend = 750;
        s.MaxRetryMBX = 3;
        s.FastBlockTransfer = true;
        s.ParallelSends = 6;
        s.ModuleBusBitRate = 250000;
        return s;
    }
    // Compares field by field rather than with one equality. A failure then names the first field
    // that differs.
    static void CompareSettings(const TStoredSettings& a, const TStoredSettings& b)
    {
        QCOMPARE(a.DirectConnection, b.DirectConnection);
        QCOMPARE(a.CreateDebugLogs, b.CreateDebugLogs);
        QCOMPARE(a.Password, b.Password);
        QCOMPARE(a.EthernetAdapterID, b.EthernetAdapterID);
        QCOMPARE(a.TimeoutKorvoScan, b.TimeoutKorvoScan);
        QCOMPARE(a.TimeoutMBXDetection, b.TimeoutMBXDetection);
        QCOMPARE(a.TimeoutMBXInfo, b.TimeoutMBXInfo);
        QCOMPARE(a.TimeoutMBXSend, b.TimeoutMBXSend);
        QCOMPARE(a.MaxRetryMBX, b.MaxRetryMBX);
        QCOMPARE(a.FastBlockTransfer, b.FastBlockTransfer);
        QCOMPARE(a.ParallelSends, b.ParallelSends);
        QCOMPARE(a.ModuleBusBitRate, b.ModuleBusBitRate);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(fConfig.isValid());
        // Before the first QSettings of the process: it fixes the user folder once.
        qputenv("XDG_CONFIG_HOME", fConfig.path().toLocal8Bit());
        // Confirms the redirection took effect: the key file path must already point inside the
        // temporary folder, not at the real user folder.
        QVERIFY(QString::fromStdString(TSettingsStore::KeyFilePath()).startsWith(fConfig.path()));
    }

    // Runs before every test function: it empties the settings and deletes the key. Each test then
    // starts from a first start with no saved password.
    void init()
    {
        TSettingsStore store;
        store.Settings().clear();
        store.Sync();
        // The settings clear does not touch the key file, so it is removed separately. Without
        // this a key from an earlier test would make KeyExists true.
        QFile::remove(QString::fromStdString(TSettingsStore::KeyFilePath()));
    }

    void firstStartGivesDefaults()
    {
        TSettingsStore store;
        // A cleared store has no key yet; one is only created when a non-empty password is saved.
        QVERIFY(!store.KeyExists());
        TStoredSettings s;
        std::string error;
        QVERIFY(store.LoadCommSettings(s, error));
        QVERIFY(error.empty());
        // An empty store loads without error and yields exactly a default-constructed
        // TStoredSettings. The explicit numbers below pin those defaults.
        CompareSettings(s, TStoredSettings());
        QCOMPARE(s.TimeoutKorvoScan, 1000);
        QCOMPARE(s.TimeoutMBXDetection, 2500);
        QCOMPARE(s.TimeoutMBXInfo, 500);
        QCOMPARE(s.TimeoutMBXSend, 500);
        QCOMPARE(s.MaxRetryMBX, 10);
        // The password is empty by default, and the hash of an empty password is 0.
        QCOMPARE(s.PasswordCRC(), uint16_t(0));
    }

    void roundTripKeepsPasswordOutOfTheFile()
    {
        const TStoredSettings saved = Sample();
        {
            TSettingsStore store;
            std::string error;
            QVERIFY2(store.SaveCommSettings(saved, error), error.c_str());
            store.Sync();
        }
        // The numbers and flags are written as plain text, but the password may appear only in its
        // protected form.
        const QByteArray ini = IniBytes();
        QVERIFY(ini.contains("TimeoutMBXDetection=3000"));
        QVERIFY(ini.contains("DirectConnection=1"));
        // Either the quoted or the unquoted form of the protected value is accepted, because the
        // check looks at the raw file text.
        QVERIFY(ini.contains("OBusPass=\"enc1:") || ini.contains("OBusPass=enc1:"));
        // Both a prefix with the non-ASCII letter and the tail of the password are searched for,
        // so neither part may leak.
        QVERIFY(!ini.contains("Pümpe"));
        QVERIFY(!ini.contains("mpe-42"));

        const QFileInfo key(QString::fromStdString(TSettingsStore::KeyFilePath()));
        QVERIFY(key.exists());
        // The key file holds exactly one raw secretbox key and nothing else.
        QCOMPARE(key.size(), qint64(crypto_secretbox_KEYBYTES));
        // Only the owner may read or write the key: any group or other bit, or an owner execute
        // bit, makes the masked value non-empty and fails the check.
        QCOMPARE(key.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther |
                                      QFileDevice::WriteOther | QFileDevice::ExeOwner),
                 QFileDevice::Permissions());

        TSettingsStore store;
        TStoredSettings loaded;
        std::string error;
        QVERIFY2(store.LoadCommSettings(loaded, error), error.c_str());
        CompareSettings(loaded, saved);
        // The hash the link will use is the one of the decrypted password with seed 0, so
        // decryption gave back the exact original text.
        QCOMPARE(loaded.PasswordCRC(), PasswordHash(u"Pümpe-42", 0));

        // The five time-out and retry values pass unchanged into the link-level settings,
        // including the info time-out of 0.
        const TCommSettings comm = loaded.CommSettings();
        QCOMPARE(comm.TimeoutKorvoScan, 1500);
        QCOMPARE(comm.TimeoutMBXDetection, 3000);
        QCOMPARE(comm.TimeoutMBXInfo, 0);
        QCOMPARE(comm.TimeoutMBXSend, 750);
        QCOMPARE(comm.MaxRetryMBX, 3);

        // A second save reuses the key but never repeats the stored text (fresh nonce).
        const std::string first = store.ReadString("OBusPass");
        QVERIFY(store.SaveCommSettings(saved, error));
        // If two protected values for the same password and key were equal, the nonce would be
        // repeated.
        QVERIFY(store.ReadString("OBusPass") != first);
    }

    // A password stored as bare text, without the protected mark, is loaded as it is. The next
    // save then replaces it with the protected form.
    void clearPasswordOfEarlierInstallationIsUsedThenProtected()
    {
        TSettingsStore store;
        // The value is written without the mark, as an earlier installation left it.
        store.WriteString("OBusPass", "old secret");
        store.WriteInteger("TimeoutMBXSend", 900);
        TStoredSettings s;
        std::string error;
        QVERIFY(store.LoadCommSettings(s, error));
        QCOMPARE(s.Password, std::string("old secret"));
        QCOMPARE(s.TimeoutMBXSend, 900);

        QVERIFY(store.SaveCommSettings(s, error));
        store.Sync();
        // After the save the clear text must be gone from disk, while loading still gives it back.
        QVERIFY(!IniBytes().contains("old secret"));
        TStoredSettings again;
        QVERIFY(store.LoadCommSettings(again, error));
        QCOMPARE(again.Password, std::string("old secret"));
    }

    // Saving the default, empty password stores an empty value and creates no key file. A first
    // save without a password therefore leaves nothing to lose.
    void emptyPasswordIsStoredEmptyWithoutKey()
    {
        TSettingsStore store;
        TStoredSettings s;
        std::string error;
        QVERIFY(store.SaveCommSettings(s, error));
        QCOMPARE(store.ReadString("OBusPass"), std::string());
        QVERIFY(!QFile::exists(QString::fromStdString(TSettingsStore::KeyFilePath())));
    }

    // Each row damages either the key or the stored value in its own way; all of them must end in
    // the same reported failure.
    void lostOrForeignKeyIsReported_data()
    {
        QTest::addColumn<int>("damage");
        QTest::newRow("key file deleted") << 0;
        QTest::newRow("key file replaced") << 1;
        QTest::newRow("key file truncated") << 2;
        QTest::newRow("value not base64") << 3;
        QTest::newRow("cipher text altered") << 4;
        QTest::newRow("value too short") << 5;
    }
    // The sample is saved first, so a valid protected value and key exist before one of them is
    // damaged.
    void lostOrForeignKeyIsReported()
    {
        QFETCH(int, damage);
        TSettingsStore store;
        std::string error;
        QVERIFY(store.SaveCommSettings(Sample(), error));
        store.Sync();
        const QString keyPath = QString::fromStdString(TSettingsStore::KeyFilePath());
        std::string stored = store.ReadString("OBusPass");
        switch (damage) {
        case 0:
            QVERIFY(QFile::remove(keyPath));
            break;
        case 1:
        case 2: {
            QFile f(keyPath);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Row 1 writes a key of the right length but different bytes, which fails to open. Row
            // 2 writes 7 bytes, too few to be a key at all.
            f.write(QByteArray(damage == 1 ? int(crypto_secretbox_KEYBYTES) : 7, 'k'));
            break;
        }
        case 3:
            store.WriteString("OBusPass", "enc1:@@not base64@@");
            break;
        case 4:
            // Swaps one character near the end between A and B. The text stays valid base64, but
            // the decrypted content fails authentication.
            stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
            store.WriteString("OBusPass", stored);
            break;
        case 5:
            // Valid base64 after the mark, but far shorter than the row name allows.
            store.WriteString("OBusPass", "enc1:AAAA");
            break;
        }
        TStoredSettings loaded;
        // The load reports failure, and the message must not include the password that was saved
        // before the damage.
        QVERIFY(!store.LoadCommSettings(loaded, error));
        QVERIFY(!error.empty());
        QVERIFY(error.find("Pümpe") == std::string::npos);
        // On failure the password is left empty rather than holding partly decrypted bytes.
        QCOMPARE(loaded.Password, std::string());
        // The failure is the password's only: the values after it are still loaded.
        QCOMPARE(loaded.TimeoutMBXSend, 750);
        QCOMPARE(loaded.MaxRetryMBX, 3);

        // Entering the password again makes the store usable (a damaged key file is replaced).
        QVERIFY2(store.SaveCommSettings(Sample(), error), error.c_str());
        // After the fresh save the store loads the password again without error.
        QVERIFY(store.LoadCommSettings(loaded, error));
        QCOMPARE(loaded.Password, Sample().Password);
    }

    // Each row stores a value of the wrong kind under one name. Loading must stop with a type
    // error naming it.
    void wrongTypeStopsLoadingAtThatValue_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("stored");
        QTest::newRow("text timeout") << "TimeoutKorvoScan" << QVariant(QString("abc"));
        QTest::newRow("empty timeout") << "TimeoutMBXInfo" << QVariant(QString(""));
        QTest::newRow("beyond 32 bits") << "TimeoutMBXDetection" << QVariant(QString("2147483648"));
        QTest::newRow("blank inside") << "MaxRetryMBX" << QVariant(QString(" 12"));
        QTest::newRow("hex") << "TimeoutMBXSend" << QVariant(QString("0x10"));
        QTest::newRow("text flag") << "CreateDebugLogs" << QVariant(QString("true"));
        QTest::newRow("list as adapter") << "EthernetAdapterID" << QVariant(QStringList{"eth0", "lo"});
        QTest::newRow("list as password") << "OBusPass" << QVariant(QStringList{"a", "b"});
    }
    // Checks both the message and which fields were filled before loading stopped.
    void wrongTypeStopsLoadingAtThatValue()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, stored);
        TSettingsStore store;
        std::string error;
        QVERIFY(store.SaveCommSettings(Sample(), error));
        // Overwrites only the named value after a full valid save, so every other value is still
        // the sample's.
        store.Settings().setValue(name, stored);
        store.Sync();

        TStoredSettings loaded;
        QVERIFY(!store.LoadCommSettings(loaded, error));
        // The message names exactly the value that failed, with nothing added.
        QCOMPARE(QString::fromStdString(error), "Invalid data type for '" + name + "'");

        // Loading order: adapter, logs, direct, password, then the five numbers.
        const QStringList order{"EthernetAdapterID", "CreateDebugLogs", "DirectConnection", "OBusPass",
                                "TimeoutKorvoScan", "TimeoutMBXDetection", "TimeoutMBXInfo", "MaxRetryMBX",
                                "TimeoutMBXSend"};
        // The index of the damaged value in the loading order; everything before it should hold
        // the sample and everything from it on the default.
        const int stop = order.indexOf(name);
        const TStoredSettings sample = Sample(), defaults;
        // True for values loaded before the failing one. For example, with MaxRetryMBX failing at
        // index 7, TimeoutKorvoScan at index 4 is expected from the sample.
        const auto expect = [&](const char* value) { return order.indexOf(value) < stop; };
        QCOMPARE(loaded.EthernetAdapterID, expect("EthernetAdapterID") ? sample.EthernetAdapterID : defaults.EthernetAdapterID);
        QCOMPARE(loaded.CreateDebugLogs, expect("CreateDebugLogs") ? sample.CreateDebugLogs : defaults.CreateDebugLogs);
        QCOMPARE(loaded.Password, expect("OBusPass") ? sample.Password : defaults.Password);
        QCOMPARE(loaded.TimeoutKorvoScan, expect("TimeoutKorvoScan") ? sample.TimeoutKorvoScan : defaults.TimeoutKorvoScan);
        QCOMPARE(loaded.MaxRetryMBX, expect("MaxRetryMBX") ? sample.MaxRetryMBX : defaults.MaxRetryMBX);
        // TimeoutMBXSend is last in the order, so its index is never below the stop and it is
        // always the default here.
        QCOMPARE(loaded.TimeoutMBXSend, defaults.TimeoutMBXSend);
    }

    // A stored number outside its range is reported and not used; the loading goes on.
    void outOfRangeValueIsRefusedAtLoad_data()
    {
        // Each row writes one number outside its allowed range over an otherwise valid save.
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("stored");
        QTest::newRow("negative time-out") << "TimeoutKorvoScan" << -1;
        QTest::newRow("time-out above ten minutes") << "TimeoutMBXInfo" << 600001;
        QTest::newRow("a day of detection") << "TimeoutMBXDetection" << 86400000;
        QTest::newRow("negative retries") << "MaxRetryMBX" << -3;
        QTest::newRow("retries above 100") << "MaxRetryMBX" << 101;
        // The largest 32-bit value is a valid integer but still outside the send time-out's range.
        QTest::newRow("largest send time-out") << "TimeoutMBXSend" << 2147483647;
        QTest::newRow("no module at a time") << "ParallelSends" << 0;
        QTest::newRow("more modules at once than the limit") << "ParallelSends" << 65;
        QTest::newRow("a module bus of 1 bit/s") << "ModuleBusBitRate" << 1;
    }
    // Unlike a wrong type, an out-of-range number does not stop loading: only that field stays at
    // its default.
    void outOfRangeValueIsRefusedAtLoad()
    {
        QFETCH(QString, name);
        QFETCH(int, stored);
        TSettingsStore store;
        std::string error;
        QVERIFY(store.SaveCommSettings(Sample(), error));
        // WriteInteger replaces the sample value just saved under the same name.
        store.WriteInteger(name.toStdString(), stored);
        store.Sync();
        TStoredSettings loaded;
        QVERIFY(!store.LoadCommSettings(loaded, error));
        QVERIFY2(QString::fromStdString(error).contains("'" + name + "'") &&
                     QString::fromStdString(error).contains("outside"),
                 error.c_str());
        // Maps the row's name to a reference to the matching field, so one line below can reset
        // that field in the expected copy.
        const auto number = [&name](TStoredSettings& settings) -> int32_t& {
            if (name == "TimeoutKorvoScan")
                return settings.TimeoutKorvoScan;
            if (name == "TimeoutMBXInfo")
                return settings.TimeoutMBXInfo;
            if (name == "TimeoutMBXDetection")
                return settings.TimeoutMBXDetection;
            if (name == "MaxRetryMBX")
                return settings.MaxRetryMBX;
            if (name == "ParallelSends")
                return settings.ParallelSends;
            if (name == "ModuleBusBitRate")
                return settings.ModuleBusBitRate;
            return settings.TimeoutMBXSend;
        };
        TStoredSettings defaults;
        TStoredSettings expected = Sample();
        // The expected result is the sample with only the refused field set back to its default.
        number(expected) = number(defaults);
        CompareSettings(loaded, expected); // the other values, and those after it, still loaded
    }

    // The Settings dialog's numbers: one outside its range is refused when written and when put into
    // effect, with the message that names the range; the values before it are taken.
    void outOfRangeValueIsRefusedWhenSet_data()
    {
        // The field column holds a TSettingsNumber as int, and the text is what the user typed in
        // the dialog.
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("retries above 100") << int(TSettingsNumber::snMaxRetryMBX) << "101";
        QTest::newRow("negative retries") << int(TSettingsNumber::snMaxRetryMBX) << "-1";
        QTest::newRow("send time-out above ten minutes") << int(TSettingsNumber::snTimeoutMBXSend) << "600001";
        QTest::newRow("negative scan time-out") << int(TSettingsNumber::snTimeoutKorvoScan) << "-5";
    }
    // The same bad input goes through both paths: writing to the store and applying to a live
    // session. Both must refuse it at the same field.
    void outOfRangeValueIsRefusedWhenSet()
    {
        QFETCH(int, field);
        QFETCH(QString, text);
        // Starts from the sample converted to dialog text, so every other field holds a valid
        // value.
        TSettingsInput in = SettingsInputFrom(Sample());
        // An empty password and adapter keep this test from needing a key file or a real adapter.
        in.Password.clear();
        in.DirectConnection = false; // nothing here opens a socket
        in.EthernetAdapterID.clear();
        const std::string typed = text.toStdString();
        switch (TSettingsNumber(field)) {
        case TSettingsNumber::snTimeoutKorvoScan: in.TimeoutKorvoScan = typed; break;
        case TSettingsNumber::snMaxRetryMBX: in.MaxRetryMBX = typed; break;
        default: in.TimeoutMBXSend = typed; break;
        }
        TSettingsStore store;
        std::string error;
        // Writing stops at the first refused number, and the message begins with the typed text in
        // quotes.
        QCOMPARE(WriteDialogSettings(store, in, error), TSettingsWrite::swNotANumber);
        QVERIFY2(error.find("'" + typed + "' is outside the range of") == 0, error.c_str());
        QVERIFY(!store.ValueExists("TimeoutMBXSend")); // the last number: never reached
        // FastBlockTransfer is written before the numbers, so it is already stored as true when
        // the refusal happens.
        QVERIFY(store.ReadBool("FastBlockTransfer"));

        // A fresh session starts from default settings, so anything not taken stays at its
        // default.
        testsupport::TRecordingUser user;
        TWorkflowSession session(user);
        std::string password;
        QVERIFY(!ApplyDialogSettings(session, password, in, error));
        QVERIFY2(error.find("outside the range") != std::string::npos, error.c_str());
        // The send time-out comes after every refused field, so it keeps its default.
        QCOMPARE(session.CommSettings().TimeoutMBXSend, DefaultTimeoutMBXSend);
        // Fields after MaxRetryMBX in the enum leave the sample's 3 retries taken; the scan
        // time-out and retries rows fail at or before it, so the default remains.
        const int32_t retries = field > int(TSettingsNumber::snMaxRetryMBX) ? 3 : DefaultMaxRetryMBX;
        QCOMPARE(session.CommSettings().MaxRetryMBX, retries);
        QVERIFY(session.MBXComm().CommSettings() == session.CommSettings()); // what was taken reached the link
        QVERIFY(session.MBXComm().FastBlockTransfer());
        QCOMPARE(CurrentSettings(session, password).FastBlockTransfer, true);
    }

    // The text is stored as a string, so ReadInteger has to parse it. Valid rows give the integer,
    // invalid ones must throw.
    void typedReads_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << "0" << true << 0;
        QTest::newRow("negative") << "-5" << true << -5;
        QTest::newRow("largest") << "2147483647" << true << 2147483647;
        QTest::newRow("smallest") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("below range") << "-2147483649" << false << 0;
        QTest::newRow("plus sign") << "+5" << false << 0;
        QTest::newRow("trailing text") << "12ms" << false << 0;
        QTest::newRow("fraction") << "1.5" << false << 0;
    }
    // Besides the parsing checks, each row also checks an integer the store writes itself.
    void typedReads()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, value);
        TSettingsStore store;
        // setValue with a QString stores text, not an integer, so the parsing path is exercised.
        store.Settings().setValue("Top", text);
        if (valid) {
            QCOMPARE(store.ReadInteger("Top"), value);
            QCOMPARE(store.ReadBool("Top"), value != 0);
        } else {
            // Invalid text throws instead of returning 0, so a bad value can't pass as zero.
            QVERIFY_THROWS_EXCEPTION(ERegistryException, store.ReadInteger("Top"));
        }
        // Integers written by the store read back as integers, and a number is also valid text.
        store.WriteInteger("Left", value);
        QCOMPARE(store.ReadInteger("Left"), value);
        QCOMPARE(store.ReadString("Left"), std::to_string(value));
    }

    // Works on the protect and open functions directly, with two freshly generated keys and no
    // store.
    void protectedFormNeedsTheSameKey()
    {
        uint8_t key[crypto_secretbox_KEYBYTES], other[crypto_secretbox_KEYBYTES];
        crypto_secretbox_keygen(key);
        crypto_secretbox_keygen(other);
        // The protected form carries the mark that IsProtectedPassword recognises.
        const std::string stored = ProtectPassword("x", key);
        QVERIFY(IsProtectedPassword(stored));
        std::string password;
        QVERIFY(OpenProtectedPassword(stored, key, password));
        QCOMPARE(password, std::string("x"));
        // Opening with the other key fails and empties the output, which still held "x" from the
        // successful open.
        QVERIFY(!OpenProtectedPassword(stored, other, password));
        QCOMPARE(password, std::string());
        QVERIFY(!OpenProtectedPassword("x", key, password));
        QVERIFY(!OpenProtectedPassword("enc1:", key, password)); // the mark alone
        // A very long value after the mark is refused.
        QVERIFY(!OpenProtectedPassword("enc1:" + std::string(20000, 'A'), key, password));
    }
};

// Runs the tests without a GUI application, since only settings, files and sockets are used.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_cli_settings.moc"
