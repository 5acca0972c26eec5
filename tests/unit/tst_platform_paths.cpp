// File names with letters outside ASCII, through every place the program turns a UTF-8 name into a
// file: each file must be made, found and read under exactly its name. Qt, which speaks UTF-16 to
// the system, is the witness. On Linux the names pass through as bytes; the test earns its keep
// under Wine (scripts/check-windows --full), where a name taken in the ANSI code page turns into
// another name.
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uIntelHex.h"
#include "modules/uMBXHelper.h"
#include "operations/ReadBack.h"
#include "plant/FirmwareLibrary.h"
#include "platform/DelimitedText.h"
#include "platform/Platform.h"
#include "platform/TMemoryStream.h"
#include "session/LoadedFiles.h"
#include "vars/uKorvoVars.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <map>

using namespace testsupport;

namespace {

// "grüße-κ": κ is in no Western code page, so no single-byte reading can keep the name.
const QString kFolderName = QString::fromUtf8("gr\xC3\xBC\xC3\x9F" "e-\xCE\xBA");

// Hands the program each name as UTF-8 bytes, the form its functions take; Qt itself keeps the
// UTF-16 original for the checks.
std::string Utf8(const QString& Text)
{
    return Text.toStdString();
}

// Reads through Qt, so the file must exist under exactly this name; a file that cannot be opened
// gives "<missing>", which never equals any expected content, so the caller reports it as a
// failure.
QByteArray Contents(const QString& Path)
{
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// One place the program opens a file: given the folder (made, empty), it does its work there and
// says what went wrong, or nothing.
using TSite = std::function<QString(const QString& Folder)>;

// Round trip: the stream's bytes must be seen by Qt under the name, and the same name must then
// load the identical three bytes back.
QString MemoryStream(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/image-\xCE\xBA.bin");
    const TMemoryStream out(std::vector<uint8_t>{'a', 'b', 'c'});
    if (!out.SaveToFile(Utf8(path)) || Contents(path) != "abc")
        return "SaveToFile did not write the file of that name";
    TMemoryStream in;
    if (!in.LoadFromFile(Utf8(path)) || in.Bytes() != out.Bytes())
        return "LoadFromFile did not read it back";
    return {};
}

// Only the writing side is checked here; error is shown in the message so a failed open tells why.
QString TextFile(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/table-\xCE\xBA.csv");
    std::string error;
    if (!SaveTextFile(Utf8(path), "a;b\r\n", error) || Contents(path) != "a;b\r\n")
        return "SaveTextFile did not write the file of that name: " + QString::fromStdString(error);
    return {};
}

// Two appends to the same name: if the second call wrote a different file or replaced the first,
// "first" or "second" would be missing.
QString LogLine(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/log-\xCE\xBA.txt");
    platform::AppendLogLine(Utf8(path), "first");
    platform::AppendLogLine(Utf8(path), "second");
    const QByteArray text = Contents(path);
    if (!text.contains("first\n") || !text.contains("second\n"))
        return "AppendLogLine did not append to the file of that name";
    return {};
}

// The existence check keeps a fixture fault apart from a reading fault; after it, both the hex
// reader and the session's loader must open the same name.
QString FirmwareFile(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/firmware-\xCE\xBA.hex");
    WriteHexFile(Utf8(path), FirmwareImage(1024, 29, 3));
    if (!QFile::exists(path))
        return "the fixture did not write the file of that name";
    int start = 0, length = 0;
    if (!HexFileToStream(Utf8(path), start, length))
        return "HexFileToStream did not read it";
    TRecordingUser user;
    TLoadedFiles files(user);
    if (!files.OpenFirmware(Utf8(path)))
        return "OpenFirmware did not load it";
    return {};
}

// The name must survive both ways: the library lists it from the folder as exactly one file with
// the original name, and its Path must lead Qt back to a real file.
QString FirmwareFolder(const QString& Folder)
{
    const QString name = QString::fromUtf8("io-\xCE\xBA.hex");
    WriteHexFile(Utf8(Folder + "/" + name), FirmwareImage(1024, 29, 3));
    const TFirmwareLibrary library = TFirmwareLibrary::Load(Utf8(Folder));
    if (library.Files().size() != 1)
        return QString("the folder gave %1 files").arg(library.Files().size());
    const TFirmwareFile& file = library.Files()[0];
    if (QString::fromStdString(file.FileName) != name)
        return "the file is named " + QString::fromStdString(file.FileName);
    if (!QFile::exists(QString::fromStdString(file.Path)))
        return "its path names no file: " + QString::fromStdString(file.Path);
    return {};
}

// Only the place is checked: the built file must lie directly in the folder, whose name is the
// non-ASCII one; the folder is passed with its trailing slash, as the function expects.
QString ReadBackName(const QString& Folder)
{
    const std::string path = ReadBackFileName(Utf8(Folder) + "/", 29, 7, ".bin");
    const QFileInfo info(QString::fromStdString(path));
    if (path.empty() || info.absolutePath() != QFileInfo(Folder).absoluteFilePath())
        return "the read-back file lies elsewhere: " + QString::fromStdString(path);
    return {};
}

// Qt writes the four bytes "[x]\n"; a size of 4 shows the loader read the whole file of that name
// and nothing else.
QString Configuration(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/settings-\xCE\xBA.ini");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write("[x]\n") != 4)
        return "cannot write the configuration";
    f.close();
    TRecordingUser user;
    TLoadedFiles files(user);
    if (!files.OpenConfiguration(Utf8(path)) || !files.Configuration() || files.Configuration()->Size() != 4)
        return "OpenConfiguration did not load it";
    return {};
}

// The demo file is copied under the new name so the reader meets known content; any variable read
// at all counts as success.
QString AlcFile(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/vars-\xCE\xBA.alc");
    if (!QFile::copy(KORVO_TEST_DATA "/alc/demo.alc", path))
        return "cannot copy the ALC file";
    TKorvoVarList vars;
    if (!vars.LoadFromFile(Utf8(path), 5) || vars.Count() == 0)
        return "LoadFromFile did not read it";
    return {};
}

QString CardTable(const QString& Folder)
{
    const QString path = Folder + QString::fromUtf8("/cards-\xCE\xBA.txt");
    if (!QFile::copy(KORVO_SOURCE_DIR "/data/Card id index.txt", path))
        return "cannot copy the card table";
    TMBXCardDescriptions table;
    if (!LoadCardDescriptionsFromFile(Utf8(path), table) || table.Count() == 0)
        return "LoadCardDescriptionsFromFile did not read it";
    return {};
}

// Built once on first call; the data function and the test both look sites up here, so row names
// and functions cannot drift apart, and std::map runs the rows in alphabetical order.
const std::map<QString, TSite>& Sites()
{
    static const std::map<QString, TSite> sites = {
        {"memory stream", MemoryStream}, {"text file", TextFile},       {"log line", LogLine},
        {"firmware file", FirmwareFile}, {"firmware folder", FirmwareFolder},
        {"read-back name", ReadBackName}, {"configuration", Configuration}, {"alc file", AlcFile},
        {"card table", CardTable},
    };
    return sites;
}

} // namespace

class TestPlatformPaths : public QObject {
    Q_OBJECT
private slots:
    void nonAsciiNames_data()
    {
        QTest::addColumn<QString>("site");
        for (const auto& [name, site] : Sites())
            QTest::newRow(qPrintable(name)) << name;
    }
    void nonAsciiNames()
    {
        QFETCH(QString, site);
        // The temporary folder is removed when the row ends; the non-ASCII folder inside it puts
        // that name into every path a site uses.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.path() + "/" + kFolderName;
        QVERIFY(QDir().mkpath(folder));
        // A site returns an empty string on success, otherwise its own message, which QVERIFY2
        // prints.
        const QString failure = Sites().at(site)(folder);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
};

QTEST_GUILESS_MAIN(TestPlatformPaths)
#include "tst_platform_paths.moc"
