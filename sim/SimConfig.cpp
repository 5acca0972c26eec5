/*
 * Converts the simulator configuration between JSON text and SimConfig, and builds the built-in
 * demo. Each JSON object is read by a FieldReader. The reader checks types and integer ranges,
 * keeps only its first error, and marks every key it was asked about, so that Finish can reject
 * keys nobody read. ReadController nests ReadFaults and ReadModule, whose readers extend the
 * parent's path, giving messages such as config.controllers[1].modules[0].nad. The Write functions
 * emit each field the readers accept.
 */
#include "sim/SimConfig.h"

#include "sim/DemoAlc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <cmath>

namespace sim {

namespace {

// Reads the fields of one JSON object; remembers the first error and which keys it knew.
class FieldReader {
public:
    FieldReader(const QJsonObject& object, std::string where) : fObject(object), fWhere(std::move(where)) {}

    // Accepts only JSON numbers with no fraction inside [min, max]. A non-number becomes NaN,
    // which fails the floor test too. Limits up to 0xFFFFFFFF stay exact in a double. A missing
    // key leaves out at its default. Once an error is recorded, later fields are skipped but still
    // counted as known.
    template <class T>
    void Int(const char* key, T& out, double min, double max)
    {
        fKnown.insert(key);
        if (!fError.empty() || !fObject.contains(key))
            return;
        const QJsonValue v = fObject.value(key);
        const double d = v.toDouble(std::nan(""));
        if (!v.isDouble() || std::floor(d) != d || d < min || d > max)
            Fail(key, "an integer from " + Number(min) + " to " + Number(max));
        else
            out = static_cast<T>(d);
    }

    void Bool(const char* key, bool& out)
    {
        fKnown.insert(key);
        if (!fError.empty() || !fObject.contains(key))
            return;
        if (!fObject.value(key).isBool())
            Fail(key, "true or false");
        else
            out = fObject.value(key).toBool();
    }

    // Texts are taken as Latin-1, one byte a character, as the controller keeps them.
    void Text(const char* key, std::string& out)
    {
        fKnown.insert(key);
        if (!fError.empty() || !fObject.contains(key))
            return;
        if (!fObject.value(key).isString())
            Fail(key, "a text");
        else
            out = fObject.value(key).toString().toLatin1().toStdString();
    }

    // Marks the key known without checking it. The caller validates the value, and a missing key
    // comes back undefined.
    QJsonValue Take(const char* key)
    {
        fKnown.insert(key);
        return fObject.value(key);
    }

    // An unknown key is reported only when no field has failed. The reader's error is copied only
    // if error is still empty, so a message already set is not overwritten.
    bool Finish(std::string& error)
    {
        if (fError.empty()) {
            for (const QString& key : fObject.keys())
                if (!fKnown.contains(key)) {
                    fError = fWhere + ": unknown field \"" + key.toStdString() + "\"";
                    break;
                }
        }
        if (!fError.empty() && error.empty())
            error = fError;
        return fError.empty();
    }

    std::string Where() const { return fWhere; }

private:
    // Limits are whole numbers, so the message prints them without a fraction, e.g. 0xFFFF as
    // 65535.
    static std::string Number(double d) { return std::to_string(static_cast<long long>(d)); }
    void Fail(const char* key, const std::string& expected)
    {
        fError = fWhere + "." + key + ": expected " + expected;
    }

    const QJsonObject fObject;
    const std::string fWhere;
    QSet<QString> fKnown;
    std::string fError;
};

bool ReadFaults(const QJsonValue& value, const std::string& where, SimFaults& f, std::string& error)
{
    // An absent faults object leaves every fault at its default; any value that is present must be
    // an object.
    if (value.isUndefined())
        return true;
    if (!value.isObject()) {
        error = where + ": expected an object";
        return false;
    }
    FieldReader r(value.toObject(), where);
    r.Int("lostRequestPercent", f.lostRequestPercent, 0, 100);
    r.Int("lostAnswerPercent", f.lostAnswerPercent, 0, 100);
    r.Int("answerDelayMs", f.answerDelayMs, 0, 60000);
    r.Int("corruptPercent", f.corruptPercent, 0, 100);
    r.Int("splitPercent", f.splitPercent, 0, 100);
    r.Int("fixedError", f.fixedError, 0, 255);
    r.Int("strayPercent", f.strayPercent, 0, 100);
    r.Int("strayDelayMs", f.strayDelayMs, 0, 60000);
    r.Int("latePercent", f.latePercent, 0, 100);
    r.Int("lateMs", f.lateMs, 0, 60000);
    r.Int("foreignPercent", f.foreignPercent, 0, 100);
    return r.Finish(error);
}

bool ReadModule(const QJsonValue& value, const std::string& where, SimModuleConfig& m, std::string& error)
{
    if (!value.isObject()) {
        error = where + ": expected an object";
        return false;
    }
    FieldReader r(value.toObject(), where);
    r.Int("nad", m.nad, 0, 0x1FFFFF);
    r.Int("cardId", m.cardId, 0, 0xFFFF);
    r.Int("serial", m.serial, 0, 0xFFFFFFFF);
    r.Int("versionMajor", m.versionMajor, 0, 255);
    r.Int("versionMinor", m.versionMinor, 0, 255);
    r.Int("transferDate", m.transferDate, 0, 0xFFFFFFFF);
    r.Bool("firmwareValid", m.firmwareValid);
    r.Bool("startInBootLoader", m.startInBootLoader);
    r.Bool("busError", m.busError);
    r.Int("dropPercent", m.dropPercent, 0, 100);
    std::string config;
    r.Text("config", config);
    // An absent config key leaves the local text empty, so m.config is assigned no bytes.
    m.config.assign(config.begin(), config.end());
    return r.Finish(error);
}

bool ReadController(const QJsonValue& value, const std::string& where, SimControllerConfig& c,
                    std::string& error)
{
    if (!value.isObject()) {
        error = where + ": expected an object";
        return false;
    }
    FieldReader r(value.toObject(), where);
    r.Int("nad", c.nad, 0, 0xFFFFFFFF);
    r.Text("ip", c.ip);
    r.Text("password", c.password);
    r.Bool("pingAnswersHash", c.pingAnswersHash);
    r.Int("sysStatus", c.sysStatus, 0, 255);
    r.Int("plcStatus", c.plcStatus, 0, 255);
    r.Int("serial", c.serial, 0, 0xFFFFFFFF);
    r.Int("model", c.model, 0, 0xFFFF);
    r.Int("loaderVersionMajor", c.loaderVersionMajor, 0, 0xFFFF);
    r.Int("loaderVersionMinor", c.loaderVersionMinor, 0, 0xFFFF);
    r.Int("kernelVersionMajor", c.kernelVersionMajor, 0, 0xFFFF);
    r.Int("kernelVersionMinor", c.kernelVersionMinor, 0, 0xFFFF);
    r.Int("buildDate", c.buildDate, 0, 0xFFFFFFFF);
    r.Int("transferDate", c.transferDate, 0, 0xFFFFFFFF);
    r.Bool("withProgram", c.withProgram);
    r.Text("alcText", c.alcText);
    r.Text("alcFileName", c.alcFileName);
    r.Int("busBitRate", c.busBitRate, 0, 0xFFFFFFFF);
    // The value must already lie inside the backlog limits; the controller clamps it again when it
    // is constructed.
    r.Int("backlogBytes", c.backlogBytes, SimMinBacklogBytes, SimMaxBacklogBytes);
    r.Int("seed", c.seed, 0, 0xFFFFFFFF);
    // A faults error returns at once with the faults message, ahead of anything this reader found
    // later.
    if (!ReadFaults(r.Take("faults"), where + ".faults", c.faults, error))
        return false;
    const QJsonValue modules = r.Take("modules");
    if (!modules.isUndefined()) {
        if (!modules.isArray()) {
            error = where + ".modules: expected a list";
            return false;
        }
        // A present modules list replaces what c held. Each entry is read into a fresh
        // SimModuleConfig, and the first bad entry stops the whole read.
        c.modules.clear();
        const QJsonArray list = modules.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            SimModuleConfig m;
            if (!ReadModule(list[i], where + ".modules[" + std::to_string(i) + "]", m, error))
                return false;
            c.modules.push_back(m);
        }
    }
    return r.Finish(error);
}

QJsonObject WriteFaults(const SimFaults& f)
{
    QJsonObject o;
    o["lostRequestPercent"] = f.lostRequestPercent;
    o["lostAnswerPercent"] = f.lostAnswerPercent;
    o["answerDelayMs"] = f.answerDelayMs;
    o["corruptPercent"] = f.corruptPercent;
    o["splitPercent"] = f.splitPercent;
    o["fixedError"] = f.fixedError;
    o["strayPercent"] = f.strayPercent;
    o["strayDelayMs"] = f.strayDelayMs;
    o["latePercent"] = f.latePercent;
    o["lateMs"] = f.lateMs;
    o["foreignPercent"] = f.foreignPercent;
    return o;
}

QJsonObject WriteModule(const SimModuleConfig& m)
{
    QJsonObject o;
    // Stored as a double, which holds any 32-bit unsigned value exactly. The reader accepts it
    // back because Int only checks that the number is whole and in range.
    o["nad"] = double(m.nad);
    o["cardId"] = m.cardId;
    o["serial"] = double(m.serial);
    o["versionMajor"] = m.versionMajor;
    o["versionMinor"] = m.versionMinor;
    o["transferDate"] = double(m.transferDate);
    o["firmwareValid"] = m.firmwareValid;
    o["startInBootLoader"] = m.startInBootLoader;
    o["busError"] = m.busError;
    o["dropPercent"] = m.dropPercent;
    // Bytes map one to one onto Latin-1 characters, the inverse of the Latin-1 conversion that
    // Text applies on reading.
    o["config"] = QString::fromLatin1(reinterpret_cast<const char*>(m.config.data()), qsizetype(m.config.size()));
    return o;
}

QJsonObject WriteController(const SimControllerConfig& c)
{
    QJsonObject o;
    o["nad"] = double(c.nad);
    o["ip"] = QString::fromStdString(c.ip);
    o["password"] = QString::fromLatin1(c.password.c_str());
    o["pingAnswersHash"] = c.pingAnswersHash;
    o["sysStatus"] = c.sysStatus;
    o["plcStatus"] = c.plcStatus;
    o["serial"] = double(c.serial);
    o["model"] = c.model;
    o["loaderVersionMajor"] = c.loaderVersionMajor;
    o["loaderVersionMinor"] = c.loaderVersionMinor;
    o["kernelVersionMajor"] = c.kernelVersionMajor;
    o["kernelVersionMinor"] = c.kernelVersionMinor;
    o["buildDate"] = double(c.buildDate);
    o["transferDate"] = double(c.transferDate);
    o["withProgram"] = c.withProgram;
    o["alcText"] = QString::fromLatin1(c.alcText.c_str());
    o["alcFileName"] = QString::fromLatin1(c.alcFileName.c_str());
    o["busBitRate"] = double(c.busBitRate);
    o["backlogBytes"] = double(c.backlogBytes);
    o["seed"] = double(c.seed);
    o["faults"] = WriteFaults(c.faults);
    QJsonArray modules;
    for (const SimModuleConfig& m : c.modules)
        modules.append(WriteModule(m));
    o["modules"] = modules;
    return o;
}

SimModuleConfig Module(uint32_t nad, uint16_t cardId, uint32_t serial, uint8_t major, uint8_t minor)
{
    SimModuleConfig m;
    m.nad = nad;
    m.cardId = cardId;
    m.serial = serial;
    m.versionMajor = major;
    m.versionMinor = minor;
    m.transferDate = 0x586E53C0; // 2024-03-14 10:30:00
    return m;
}

// Copies the text without its terminating zero, so the card holds only the visible characters and
// line endings.
std::vector<uint8_t> Bytes(const char* text)
{
    return std::vector<uint8_t>(text, text + std::char_traits<char>::length(text));
}

} // namespace

// Parses into a local result and assigns config only on success, so a failed read leaves the
// caller's configuration untouched.
bool SimConfigFromJson(const std::string& json, SimConfig& config, std::string& error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &parseError);
    if (doc.isNull()) {
        error = "not valid JSON: " + parseError.errorString().toStdString() + " at offset " +
                std::to_string(parseError.offset);
        return false;
    }
    if (!doc.isObject()) {
        error = "expected an object at the top";
        return false;
    }
    SimConfig result;
    FieldReader r(doc.object(), "config");
    // port is optional and keeps its default when absent, but controllers must be present as a
    // list.
    r.Int("port", result.port, 1, 65535);
    const QJsonValue controllers = r.Take("controllers");
    if (!controllers.isArray()) {
        error = "config.controllers: expected a list";
        return false;
    }
    const QJsonArray list = controllers.toArray();
    for (qsizetype i = 0; i < list.size(); ++i) {
        SimControllerConfig c;
        if (!ReadController(list[i], "config.controllers[" + std::to_string(i) + "]", c, error))
            return false;
        result.controllers.push_back(c);
    }
    // Unknown top-level keys and a bad port are reported only here, after every controller has
    // been parsed, so a controller error wins over them.
    if (!r.Finish(error))
        return false;
    config = result;
    return true;
}

std::string SimConfigToJson(const SimConfig& config)
{
    QJsonObject top;
    top["port"] = config.port;
    QJsonArray controllers;
    for (const SimControllerConfig& c : config.controllers)
        controllers.append(WriteController(c));
    top["controllers"] = controllers;
    return QJsonDocument(top).toJson(QJsonDocument::Indented).toStdString();
}

// Each controller uses its NAD as its seed and has a loopback address of its own. Faults and
// passwords keep their defaults, and both controllers get the same demo allocation text.
SimConfig DemoSimConfig()
{
    SimConfig config;

    SimControllerConfig first;
    first.nad = 5;
    first.ip = "127.0.0.2";
    first.serial = 100005;
    first.seed = 5;
    first.alcText = kDemoAlcText;
    first.modules.push_back(Module(101, 29, 20001, 3, 4));
    SimModuleConfig configCard = Module(102, 35, 20002, 3, 2);
    configCard.config = Bytes("[General]\r\nName=Pump station\r\nChannels=8\r\n");
    first.modules.push_back(configCard);
    first.modules.push_back(Module(103, 29, 20003, 3, 4)); // these two share NAD 103
    first.modules.push_back(Module(103, 29, 20004, 3, 4));
    SimModuleConfig unreliable = Module(104, 107, 20005, 3, 1);
    unreliable.dropPercent = 30;
    first.modules.push_back(unreliable);
    config.controllers.push_back(first);

    SimControllerConfig second;
    second.nad = 12;
    second.ip = "127.0.0.3";
    second.serial = 100012;
    second.seed = 12;
    second.alcText = kDemoAlcText;
    second.modules.push_back(Module(201, 29, 30001, 2, 7)); // old firmware
    SimModuleConfig configCard2 = Module(202, 107, 30002, 3, 4);
    configCard2.config = Bytes("[General]\r\nName=Conveyor\r\nSpeed=120\r\n");
    second.modules.push_back(configCard2);
    SimModuleConfig neverStarts = Module(203, 35, 30003, 3, 0);
    neverStarts.firmwareValid = false;
    second.modules.push_back(neverStarts);
    config.controllers.push_back(second);
    return config;
}

} // namespace sim
