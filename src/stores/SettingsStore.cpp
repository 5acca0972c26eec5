/*
 * Keeps per-user settings in a QSettings store (native format, user scope), with typed reads that
 * throw ERegistryException when the stored variant has another type, and keeps the O-bus password
 * as a libsodium secretbox under a random per-user key file. ReadPassword and WritePassword get
 * the key through UserKey, which reads the key file or, for a write only, creates it.
 * ProtectPassword and OpenProtectedPassword turn clear text into the marked base64 of nonce, MAC
 * and cipher text and back. LoadCommSettings gathers every refusal into one multi-line Error, and
 * SaveCommSettings stops at the password when no key can be had.
 */
#include "stores/SettingsStore.h"

#include "link/uOBus.h"
#include "platform/Platform.h"
#include "platform/TextDecoding.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QVariant>

#include <sodium.h>

#include <array>
#include <limits>
#include <vector>

namespace {

// The secretbox key length; ReadKeyFile takes a file of exactly this many bytes as a key.
constexpr size_t KeySize = crypto_secretbox_KEYBYTES;
// A stored password value longer than this is not something this program wrote.
constexpr size_t MaxProtectedText = 16 * 1024;

std::string InvalidType(const std::string& Name)
{
    return "Invalid data type for '" + Name + "'";
}

QString Key(const std::string& Name)
{
    return QString::fromStdString(Name);
}

bool SodiumReady()
{
    // The function-local static runs sodium_init once, even across threads; a failure is
    // remembered, so every later call returns false without trying again.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A strictly decimal 32-bit signed integer: an optional minus sign and digits, nothing else.
bool ParseInt32(const QString& Text, int32_t& Value)
{
    // At most 11 characters after an optional minus sign keeps out a plus sign, spaces and hex;
    // the range check below then refuses, say, "2147483648", while "-2147483648" passes.
    static const QRegularExpression decimal(QStringLiteral("^-?[0-9]{1,11}$"));
    if (!decimal.match(Text).hasMatch())
        return false;
    bool ok = false;
    const qlonglong v = Text.toLongLong(&ok, 10);
    if (!ok || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    Value = static_cast<int32_t>(v);
    return true;
}

bool ReadKeyFile(const QString& Path, std::array<uint8_t, KeySize>& Key)
{
    QFile f(Path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Asking for one byte more than a key lets a longer file fail the size test just as a shorter
    // one does.
    const QByteArray bytes = f.read(KeySize + 1);
    if (bytes.size() != qsizetype(KeySize))
        return false;
    std::copy(bytes.begin(), bytes.end(), Key.begin());
    return true;
}

// A fresh random key, readable and writable by the user only from its first byte on. It is
// written beside the target and renamed into place, so a reader never sees half a key.
bool CreateKeyFile(const QString& Path, std::array<uint8_t, KeySize>& Key, bool ReplaceExisting)
{
    const QFileInfo info(Path);
    if (!QDir().mkpath(info.absolutePath()))
        return false;
    crypto_secretbox_keygen(Key.data());
    // The process id in the name keeps two instances off the same temporary file; a leftover is
    // removed first because NewOnly refuses an existing file.
    const QString temp = Path + QStringLiteral(".new%1").arg(QCoreApplication::applicationPid());
    QFile::remove(temp);
    QFile f(temp);
    // NewOnly with owner-only permissions creates the file with those permissions, so it is never
    // readable by others, even before the key is written.
    if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    const bool written = f.write(reinterpret_cast<const char*>(Key.data()), KeySize) == qint64(KeySize) && f.flush();
    f.close();
    // QFile::rename does not overwrite an existing target, so a file that is not a key is removed,
    // and only once the new key is fully written.
    if (written && ReplaceExisting)
        QFile::remove(Path);
    if (!written || !QFile::rename(temp, Path)) {
        QFile::remove(temp);
        return false;
    }
    return true;
}

// The user's key; created when there is none (or the file is not a key) and Create is set.
bool UserKey(std::array<uint8_t, KeySize>& Key, bool Create, std::string& Error)
{
    if (!SodiumReady()) {
        Error = "The password protection library cannot be initialised";
        return false;
    }
    const QString path = QString::fromStdString(TSettingsStore::KeyFilePath());
    if (ReadKeyFile(path, Key))
        return true;
    // Only WritePassword passes Create: a freshly made key could never open a value protected with
    // a lost one, so a read does not make one.
    if (Create) {
        // When a file exists but is not a key, CreateKeyFile is told to replace it.
        const bool exists = QFileInfo::exists(path);
        if (CreateKeyFile(path, Key, exists))
            return true;
        // Another instance may have created it between our read and our rename.
        if (!exists && ReadKeyFile(path, Key))
            return true;
        Error = "Cannot create the password key file " + path.toStdString();
        return false;
    }
    Error = "The stored O-bus password cannot be opened: the key file " + path.toStdString() +
            " is missing or not a key. Enter the password again.";
    return false;
}

} // namespace

// ---- protected form ----

bool IsProtectedPassword(const std::string& Stored)
{
    // rfind from position 0 tests only the prefix.
    return Stored.rfind(TSettingsStore::ProtectedMark, 0) == 0;
}

std::string ProtectPassword(const std::string& Password, const uint8_t* Key)
{
    if (!SodiumReady())
        return {};
    // Layout: nonce, then the MAC and cipher text as crypto_secretbox_easy writes them; a 10-byte
    // password gives 24 + 16 + 10 = 50 bytes.
    std::vector<uint8_t> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + Password.size());
    uint8_t* nonce = box.data();
    // A fresh nonce each call, so the same password protected twice gives two different texts.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const uint8_t*>(Password.data()),
                          Password.size(), nonce, Key);
    // The encoded length counts the terminating NUL (50 bytes give 68 characters plus 1), and the
    // resize below drops it.
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return TSettingsStore::ProtectedMark + text;
}

bool OpenProtectedPassword(const std::string& Stored, const uint8_t* Key, std::string& Password)
{
    Password.clear();
    // The size cap bounds the buffer that is sized from the stored text.
    if (!IsProtectedPassword(Stored) || Stored.size() > MaxProtectedText || !SodiumReady())
        return false;
    const std::string text = Stored.substr(std::char_traits<char>::length(TSettingsStore::ProtectedMark));
    if (text.empty())
        return false; // the mark alone: nothing to open (and no buffer to decode into)
    // Decoded data is never longer than its base64 text, so this buffer is large enough; the real
    // length comes back in length.
    std::vector<uint8_t> box(text.size());
    size_t length = 0;
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    constexpr size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Fewer bytes than a nonce and a MAC cannot be a box.
    if (length < overhead)
        return false;
    std::vector<uint8_t> plain(length - overhead);
    const uint8_t* nonce = box.data();
    // The MAC is checked before anything is written to plain, so a wrong key or altered text fails
    // here, and Password stays cleared.
    if (crypto_secretbox_open_easy(plain.data(), nonce + crypto_secretbox_NONCEBYTES,
                                   length - crypto_secretbox_NONCEBYTES, nonce, Key) != 0)
        return false;
    Password.assign(plain.begin(), plain.end());
    // Only the temporary copy is wiped; the caller owns the clear text in Password.
    sodium_memzero(plain.data(), plain.size());
    return true;
}

// ---- TStoredSettings ----

TStoredSettings::TStoredSettings()
    : TimeoutKorvoScan(DefaultTimeoutKorvoScan),
      TimeoutMBXDetection(DefaultTimeoutMBXDetection),
      TimeoutMBXInfo(DefaultTimeoutMBXInfo),
      TimeoutMBXSend(DefaultTimeoutMBXSend),
      MaxRetryMBX(DefaultMaxRetryMBX)
{
}

uint16_t TStoredSettings::PasswordCRC() const
{
    // The hash is taken over the UTF-16 form of the UTF-8 password.
    return PasswordHash(platform::Utf8ToUtf16(Password), 0);
}

TCommSettings TStoredSettings::CommSettings() const
{
    return {TimeoutKorvoScan, TimeoutMBXDetection, TimeoutMBXInfo, TimeoutMBXSend, MaxRetryMBX};
}

void TStoredSettings::SetCommSettings(const TCommSettings& Value)
{
    TimeoutKorvoScan = Value.TimeoutKorvoScan;
    TimeoutMBXDetection = Value.TimeoutMBXDetection;
    TimeoutMBXInfo = Value.TimeoutMBXInfo;
    TimeoutMBXSend = Value.TimeoutMBXSend;
    MaxRetryMBX = Value.MaxRetryMBX;
}

// ---- TSettingsStore ----

TSettingsStore::TSettingsStore()
    : fSettings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                            QString::fromLatin1(Organization), QString::fromLatin1(Application)))
{
}

TSettingsStore::~TSettingsStore() = default;

std::string TSettingsStore::KeyFilePath()
{
    return (QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
            QLatin1String(Organization) + QLatin1Char('/') + QLatin1String(KeyFileName))
        .toStdString();
}

bool TSettingsStore::KeyExists() const
{
    // True when any value at all is stored under the program's key.
    return !fSettings->allKeys().isEmpty();
}

bool TSettingsStore::ValueExists(const std::string& Name) const
{
    return fSettings->contains(Key(Name));
}

int32_t TSettingsStore::ReadInteger(const std::string& Name) const
{
    const QVariant v = fSettings->value(Key(Name));
    // A missing value gives an invalid QVariant and falls to the throw, which is why callers test
    // ValueExists first.
    switch (v.typeId()) {
    case QMetaType::Int:
        return v.toInt();
    case QMetaType::UInt: // a DWORD holds the same 32 bits
        // 0xFFFFFFFF stored as an unsigned value reads back as -1.
        return static_cast<int32_t>(v.toUInt());
#ifndef Q_OS_WIN
    // Strict parsing: "12abc" or an empty text throws instead of reading as 0.
    case QMetaType::QString: { // an INI file keeps every value as text
        int32_t value = 0;
        if (ParseInt32(v.toString(), value))
            return value;
        break;
    }
#endif
    default:
        break;
    }
    throw ERegistryException(InvalidType(Name));
}

bool TSettingsStore::ReadBool(const std::string& Name) const
{
    return ReadInteger(Name) != 0;
}

std::string TSettingsStore::ReadString(const std::string& Name) const
{
    const QVariant v = fSettings->value(Key(Name));
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString().toStdString();
#ifndef Q_OS_WIN
    // Read back as text, for a number written in this run and read before the file is reloaded.
    case QMetaType::Int: // in an INI file a number is text too; only until the file is re-read
    case QMetaType::UInt: // does the store still hold it as a number
        return v.toString().toStdString();
#endif
    default:
        throw ERegistryException(InvalidType(Name));
    }
}

void TSettingsStore::WriteInteger(const std::string& Name, int32_t Value)
{
    fSettings->setValue(Key(Name), int(Value));
}

void TSettingsStore::WriteBool(const std::string& Name, bool Value)
{
    // Booleans go as 1 or 0, and ReadBool takes any non-zero integer as true.
    WriteInteger(Name, Value ? 1 : 0);
}

void TSettingsStore::WriteString(const std::string& Name, const std::string& Value)
{
    fSettings->setValue(Key(Name), QString::fromStdString(Value));
}

bool TSettingsStore::ReadPassword(std::string& Password, std::string& Error) const
{
    Password.clear();
    // A value of another type throws here, before any key is touched.
    std::string stored = ReadString("OBusPass");
    // Clear text, including the empty value stored for an empty password, passes through
    // unchanged.
    if (!IsProtectedPassword(stored)) {
        Password = std::move(stored);
        return true;
    }
    std::array<uint8_t, KeySize> key{};
    // The key is wiped on every path below, whether opening succeeds or not.
    bool ok = UserKey(key, false, Error);
    if (ok && !OpenProtectedPassword(stored, key.data(), Password)) {
        Error = "The stored O-bus password cannot be opened with this user's key. Enter the password again.";
        ok = false;
    }
    sodium_memzero(key.data(), key.size());
    return ok;
}

bool TSettingsStore::WritePassword(const std::string& Password, std::string& Error)
{
    // An empty password is stored without a key, so no key file is created for it.
    if (Password.empty()) {
        WriteString("OBusPass", std::string());
        return true;
    }
    std::array<uint8_t, KeySize> key{};
    const bool ok = UserKey(key, true, Error);
    if (ok)
        WriteString("OBusPass", ProtectPassword(Password, key.data()));
    sodium_memzero(key.data(), key.size());
    return ok;
}

bool CommSettingRange(const std::string& Name, int32_t& Min, int32_t& Max)
{
    // Names are compared exactly; a name without a range makes LoadCommSettings take its value
    // unchecked.
    if (Name == "MaxRetryMBX") {
        Min = MinRetryMBX;
        Max = MaxRetryMBXLimit;
        return true;
    }
    if (Name == "ParallelSends") {
        Min = 1;
        Max = MaxParallelSendsLimit;
        return true;
    }
    if (Name == "ModuleBusBitRate") {
        Min = MinBusBitRate;
        Max = MaxBusBitRate;
        return true;
    }
    if (Name == "TimeoutKorvoScan" || Name == "TimeoutMBXDetection" || Name == "TimeoutMBXInfo" ||
        Name == "TimeoutMBXSend") {
        Min = MinTimeoutMs;
        Max = MaxTimeoutMs;
        return true;
    }
    return false;
}

bool TSettingsStore::LoadCommSettings(TStoredSettings& S, std::string& Error) const
{
    Error.clear();
    std::vector<std::string> refused;
    // A number out of range (edited by hand, or a typing slip stored by an older version) would
    // make a wait last for days or a block be retried for ever: it is reported and not used.
    const auto integer = [&](const char* name, int32_t& target) {
        // An absent value keeps the default; a ReadInteger throw leaves the try block, so every
        // later value keeps its own too.
        if (!ValueExists(name))
            return;
        const int32_t v = ReadInteger(name);
        int32_t min = 0, max = 0;
        // An out-of-range value leaves target unchanged, and the message quotes that value as the
        // one used.
        if (CommSettingRange(name, min, max) && (v < min || v > max)) {
            refused.push_back("The saved value " + std::to_string(v) + " of '" + name + "' is outside " +
                              std::to_string(min) + ".." + std::to_string(max) + "; " + std::to_string(target) +
                              " is used instead.");
            return;
        }
        target = v;
    };
    std::string passwordError;
    try {
        if (ValueExists("EthernetAdapterID"))
            S.EthernetAdapterID = ReadString("EthernetAdapterID");
        if (ValueExists("CreateDebugLogs"))
            S.CreateDebugLogs = ReadBool("CreateDebugLogs");
        if (ValueExists("DirectConnection"))
            S.DirectConnection = ReadBool("DirectConnection");
        // The return value is not needed: a failure shows as a non-empty passwordError, and the
        // password stays empty.
        if (ValueExists("OBusPass"))
            ReadPassword(S.Password, passwordError);
        integer("TimeoutKorvoScan", S.TimeoutKorvoScan);
        integer("TimeoutMBXDetection", S.TimeoutMBXDetection);
        integer("TimeoutMBXInfo", S.TimeoutMBXInfo);
        integer("MaxRetryMBX", S.MaxRetryMBX);
        integer("TimeoutMBXSend", S.TimeoutMBXSend);
        if (ValueExists("FastBlockTransfer"))
            S.FastBlockTransfer = ReadBool("FastBlockTransfer");
        integer("ParallelSends", S.ParallelSends);
        integer("ModuleBusBitRate", S.ModuleBusBitRate);
    } catch (const ERegistryException& e) {
        refused.push_back(e.what());
    }
    // The password message goes first, ahead of every other refusal.
    if (!passwordError.empty())
        refused.insert(refused.begin(), passwordError);
    for (const std::string& line : refused)
        Error += (Error.empty() ? "" : "\n") + line;
    return Error.empty();
}

bool TSettingsStore::SaveCommSettings(const TStoredSettings& S, std::string& Error)
{
    Error.clear();
    WriteBool("DirectConnection", S.DirectConnection);
    WriteBool("CreateDebugLogs", S.CreateDebugLogs);
    WriteBool("FastBlockTransfer", S.FastBlockTransfer);
    // The three booleans are already written when this fails; the values after it are not.
    if (!WritePassword(S.Password, Error))
        return false;
    WriteString("EthernetAdapterID", S.EthernetAdapterID);
    WriteInteger("TimeoutKorvoScan", S.TimeoutKorvoScan);
    WriteInteger("TimeoutMBXDetection", S.TimeoutMBXDetection);
    WriteInteger("TimeoutMBXInfo", S.TimeoutMBXInfo);
    WriteInteger("MaxRetryMBX", S.MaxRetryMBX);
    WriteInteger("TimeoutMBXSend", S.TimeoutMBXSend);
    WriteInteger("ParallelSends", S.ParallelSends);
    WriteInteger("ModuleBusBitRate", S.ModuleBusBitRate);
    return true;
}

void TSettingsStore::Sync()
{
    // Writes pending changes to permanent storage and reloads values changed there by other
    // writers.
    fSettings->sync();
}
