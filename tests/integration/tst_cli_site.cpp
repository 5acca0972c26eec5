// korvombx update over a reduced site, end to end: 16 controllers with 4 modules each (three
// cards, several versions), every module a small image of its card, written 4 at once per bus by
// the built program (KORVOMBX_BIN) against controllers served in this process. Afterwards every
// module runs its card's image from the folder with its own header, the report gives each the
// version the module confirmed, and the summary counts them all ok.
#include "Fixtures.h"
#include "TestSupport.h"
#include "modules/uMBXHelper.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <map>

namespace {

constexpr int Controllers = 16;
constexpr int ModulesEach = 4;
constexpr size_t ImageSize = 512; // 4 blocks
const uint16_t Cards[ModulesEach] = {29, 35, 107, 29};

// The site: controller c (NAD c on 127.0.1.c) with modules 101.. of the cards above at 3.0 to 3.2.
sim::SimConfig SiteConfig()
{
    sim::SimConfig config;
    for (uint32_t c = 1; c <= Controllers; ++c) {
        sim::SimControllerConfig ctl;
        ctl.nad = c;
        ctl.ip = "127.0.1." + std::to_string(c);
        ctl.seed = c;
        for (uint32_t i = 0; i < ModulesEach; ++i) {
            sim::SimModuleConfig m = testsupport::SimModule(101 + i, Cards[i], c * 1000 + 101 + i);
            m.versionMajor = 3;
            m.versionMinor = uint8_t((c + i) % 3);
            ctl.modules.push_back(m);
        }
        config.controllers.push_back(ctl);
    }
    return config;
}

// Each card's image differs beyond its header, so that a module given another card's image shows.
std::vector<uint8_t> CardImage(uint16_t Card)
{
    std::vector<uint8_t> img = testsupport::FirmwareImage(ImageSize, Card, 3, 4);
    for (size_t i = MinFirmwareImageSize; i < img.size(); i += 7)
        img[i] ^= uint8_t(Card);
    return img;
}

} // namespace

class TestKorvombxSite : public QObject {
    Q_OBJECT

    QString fBin;
    QTemporaryDir fTemp;
    std::map<uint16_t, std::vector<uint8_t>> fImages;

    // Empty when the module at NAD behind the controller runs its card's image with its own
    // header; otherwise what is wrong.
    static std::string CheckModule(sim::TSimModuleBus& Bus, uint32_t Controller, uint32_t NAD,
                                   const std::vector<uint8_t>& Image)
    {
        const std::string where = "controller " + std::to_string(Controller) + " module " + std::to_string(NAD) + ": ";
        const std::vector<int> ids = Bus.ModulesAtNAD(NAD);
        if (ids.size() != 1)
            return where + "not found at its NAD";
        const sim::TSimModuleState state = *Bus.Module(ids.front());
        if (state.bootLoaderActive)
            return where + "still in its boot loader";
        const std::vector<uint8_t> mem = Bus.ReadMemory(ids.front(), 0, uint32_t(Image.size()));
        const TMBXHeader h = DecodeMBXHeader(mem.data() + MBXHeaderOffset);
        if (h.serial_number != state.serial || h.network_address != NAD * 8 || h.code_size != uint16_t(Image.size()) ||
            h.crc != MBXImageChecksum(Image.data(), Image.size()))
            return where + "the header is not its own";
        if (!std::equal(Image.begin(), Image.begin() + MBXHeaderOffset, mem.begin()) ||
            !std::equal(Image.begin() + MinFirmwareImageSize, Image.end(), mem.begin() + MinFirmwareImageSize))
            return where + "the image differs from its card's";
        if (state.versionMajor != 3 || state.versionMinor != 4)
            return where + "runs another version";
        return {};
    }

private slots:
    void initTestCase()
    {
        REQUIRE_PRIVATE_NETWORK();
        fBin = qEnvironmentVariable("KORVOMBX_BIN");
        QVERIFY2(!fBin.isEmpty(), "KORVOMBX_BIN is not set");
        QVERIFY(QDir().mkpath(fTemp.filePath("fw")));
        for (const uint16_t card : {29, 35, 107}) {
            fImages[card] = CardImage(card);
            testsupport::WriteHexFile(fTemp.filePath(QString("fw/card%1.hex").arg(card)).toStdString(), fImages[card]);
        }
    }

    void wholeSiteWritten()
    {
        sim::TSimulator simulator(SiteConfig());
        std::string error;
        QVERIFY2(simulator.Start(&error), error.c_str());

        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", fTemp.filePath("config"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(fTemp.path());
        p.start(fBin, {"update", "--firmware-dir", "fw", "--yes", "--parallel", "4", "--report", "site.csv"});
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(600000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(p.exitCode() == 0, qPrintable(out + err));

        // Every module, checked in the simulator's memory.
        for (uint32_t c = 1; c <= Controllers; ++c) {
            auto& bus = *static_cast<sim::TSimModuleBus*>(simulator.ControllerByNad(c)->ModuleBus());
            for (uint32_t i = 0; i < ModulesEach; ++i) {
                const std::string problem = CheckModule(bus, c, 101 + i, fImages[Cards[i]]);
                QVERIFY2(problem.empty(), problem.c_str());
            }
        }
        // The version after is each module's own word: the report holds it for every one.
        QFile csv(fTemp.filePath("site.csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(csv.readAll()).count(",update,4,ok,3.4.0.0,"), Controllers * ModulesEach);
        QVERIFY2(out.startsWith(QString("ok: %1\n").arg(Controllers * ModulesEach)), qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestKorvombxSite)
#include "tst_cli_site.moc"
