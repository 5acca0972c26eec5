// A stored settings value into the settings store's loading: one of the communication values,
// stored as any type the registry (or its INI file) can hold, with any content; and the stored
// password form into its opening. Loading reports a wrong type or a damaged password as a failure
// with a message and never raises. The store lives in a folder of its own for the whole run.
#include "FuzzInput.h"
#include "stores/SettingsStore.h"

#include <QByteArray>
#include <QDir>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdlib>
#include <string>

namespace {

const char* const kNames[] = {"EthernetAdapterID", "CreateDebugLogs", "DirectConnection", "OBusPass",
                              "TimeoutKorvoScan",  "TimeoutMBXDetection", "TimeoutMBXInfo", "MaxRetryMBX",
                              "TimeoutMBXSend"};
constexpr uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

TSettingsStore& Store()
{
    static TSettingsStore* store = [] {
        auto* s = new TSettingsStore();
        std::string error;
        s->WritePassword("a password", error); // makes the per-user key, so protected values open
        return s;
    }();
    return *store;
}

QVariant Value(uint8_t Type, TFuzzInput& In)
{
    const std::vector<uint8_t> bytes = In.Rest();
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    int32_t n = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
        n |= int32_t(uint32_t(bytes[i]) << (8 * i));
    switch (Type % 8) {
    case 0: return QVariant(n);
    case 1: return QVariant(uint32_t(n));
    case 2: return QVariant(QString::fromUtf8(raw));
    case 3: return QVariant(QString::fromLatin1(raw));
    case 4: return QVariant(raw);
    case 5: return QVariant(n & 1 ? true : false);
    case 6: return QVariant(double(n) / 7.0);
    default: return QVariant(QString::fromUtf8(raw).split(QLatin1Char(',')));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Never the user's own settings: a folder of this run's own.
    const QString dir = QDir::temp().filePath(QStringLiteral("korvo-fuzz-settings-%1").arg(qint64(::getpid())));
    QDir().mkpath(dir);
    ::setenv("XDG_CONFIG_HOME", dir.toLocal8Bit().constData(), 1);
    Store();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TFuzzInput in(Data, Size);
    const uint8_t which = in.Byte();
    const uint8_t type = in.Byte();
    const std::vector<uint8_t> rest(Data + std::min<size_t>(Size, 2), Data + Size);
    const std::string text(rest.begin(), rest.end());
    TSettingsStore& store = Store();
    store.Settings().clear();
    store.Settings().setValue(QString::fromLatin1(kNames[which % std::size(kNames)]), Value(type, in));

    TStoredSettings settings;
    std::string error;
    const bool loaded = store.LoadCommSettings(settings, error);
    FUZZ_CHECK(loaded == error.empty());
    std::string password;
    if (store.ValueExists("OBusPass")) {
        try {
            const bool opened = store.ReadPassword(password, error);
            FUZZ_CHECK(opened || password.empty());
        } catch (const ERegistryException&) {
        }
    }

    // The protected form itself, with a key of our own: only what it protected comes out of it.
    std::string opened;
    if (OpenProtectedPassword(text, kKey, opened))
        FUZZ_CHECK(IsProtectedPassword(text));
    return 0;
}
