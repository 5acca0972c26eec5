// The CAN tunnel: packing, unpacking, the frame text, and the exchange against a scripted controller.
#include "FakePeer.h"
#include "TestSupport.h"
#include "modulebus/can_obus.h"
#include "modulebus/uMBXComm.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"

#include <QFile>

using namespace testsupport;

namespace {

TPCANMsg Msg(uint32_t id, std::vector<uint8_t> data = {})
{
    TPCANMsg m;
    m.ID = id;
    m.MSGTYPE = 2;
    m.LEN = uint8_t(data.size());
    std::copy(data.begin(), data.end(), m.DATA);
    return m;
}

std::vector<uint8_t> Packed(const TPCANMsg& m)
{
    uint8_t buf[16];
    const int n = PackCANMsg(m, buf, 13);
    return {buf, buf + n};
}

// A controller that answers every MBX_Messages with the frames queued for it.
struct TunnelPeer {
    FakePeer peer{"127.0.0.2", 8442, 5};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> replies; // one payload per answer; empty: no frames
    std::vector<std::vector<uint8_t>> requests;

    bool Start()
    {
        peer.OnRequest = [this](const PeerRequest& r) -> std::vector<std::vector<uint8_t>> {
            std::lock_guard<std::mutex> g(lock);
            if (r.command == 128 && r.args.size() >= 2)
                requests.emplace_back(r.args.begin() + 2, r.args.end());
            std::vector<uint8_t> payload;
            if (r.command == 128 && !replies.empty()) {
                payload = replies.front();
                replies.erase(replies.begin());
            }
            std::vector<uint8_t> answer = {uint8_t(payload.size()), uint8_t(payload.size() >> 8)};
            answer.insert(answer.end(), payload.begin(), payload.end());
            return {AnswerFrame(5, 1, 1, answer)};
        };
        return peer.Start();
    }
    void Queue(std::vector<uint8_t> payload)
    {
        std::lock_guard<std::mutex> g(lock);
        replies.push_back(std::move(payload));
    }
    size_t Pending()
    {
        std::lock_guard<std::mutex> g(lock);
        return replies.size();
    }
    std::vector<std::vector<uint8_t>> NonEmptyRequests()
    {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::vector<uint8_t>> out;
        for (auto& r : requests)
            if (!r.empty())
                out.push_back(r);
        return out;
    }
};

bool OpenTunnel(TOBusMBXTunneller& t)
{
    if (!t.Comm().Open(""))
        return false;
    t.Comm().SetKorvoNAD(5);
    t.Comm().SetKorvoIP("127.0.0.2");
    return t.CAN_Init(0x432F, 1) == CAN_ERR_OK;
}

} // namespace

class TestTunnel : public QObject {
    Q_OBJECT
private slots:
    void packing()
    {
        QCOMPARE(Hex(Packed(Msg(0x16000000 + 5))), std::string("80B0000028"));
        QCOMPARE(int(Packed(Msg(0x18A00000 + 5, {1, 2, 3, 4, 5, 6, 7, 8})).size()), 13);
        QCOMPARE(Hex(Packed(Msg(0x1FFFFFFF, {0xAB}))), std::string("81FFFFFFF8AB"));
    }

    void unpacking_data()
    {
        QTest::addColumn<QString>("payload");
        QTest::addColumn<int>("frames");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("four bytes") << "80B00000" << 0;
        QTest::newRow("one, no data") << "80B0000028" << 1;
        QTest::newRow("two, last incomplete") << "80B000002882B0000028AA" << 1;
        QTest::newRow("length code 9 skipped")
            << "89B0000028" "010203040506070809" "81B0000028FF" << 1;
    }
    void unpacking()
    {
        QFETCH(QString, payload);
        QFETCH(int, frames);
        auto bytes = Bytes(payload.toStdString());
        auto got = UnpackCANMsgs(bytes.data(), int(bytes.size()));
        QCOMPARE(int(got.size()), frames);
        for (const auto& m : got) {
            QCOMPARE(m.ID, uint32_t(0x16000005));
            QVERIFY(m.LEN <= 8);
        }
    }

    void frameText()
    {
        QCOMPARE(CANMsgText(Msg(0x16000005)), std::string("nad=5 id=16000005 mbx=16000000 type=02 length=00 data=") +
                                                  std::string(24, ' '));
        QCOMPARE(CANMsgText(Msg(0x17600009, {0xA, 0xB})),
                 std::string("nad=9 id=17600009 mbx=17600000 type=02 length=02 data=0A 0B ") + std::string(18, ' '));
    }

    void buildMessageLimits()
    {
        TPCANMsg m;
        TMBXCommunicator::BuildMBXMsg(0x16000000, 0x1FFFFF, nullptr, 0, m);
        QCOMPARE(m.ID, uint32_t(0x161FFFFF));
        uint8_t eight[8] = {};
        TMBXCommunicator::BuildMBXMsg(0x16000000, 0x1FFFFF, eight, 8, m);
        try {
            TMBXCommunicator::BuildMBXMsg(0x16000000, 0x200000, nullptr, 0, m);
            QFAIL("NAD out of range accepted");
        } catch (const EKorvoError& e) {
            QCOMPARE(QString(e.what()), QString("MBX network address (NAD) out of range (0..1F FFFFh)!"));
        }
        try {
            TMBXCommunicator::BuildMBXMsg(0x16000000, 1, eight, 9, m);
            QFAIL("size out of range accepted");
        } catch (const EKorvoError& e) {
            QCOMPARE(QString(e.what()), QString("MBX data size out of range (0..8 bytes)!"));
        }
        QCOMPARE(CAN_Error_Message(0x20), std::string("qrcvempty"));
        QCOMPARE(CAN_Error_Message(0x1C00), std::string("illclient"));
        QCOMPARE(CAN_Error_Message(3), std::string());
    }

    void traceLinesAndMbxLog()
    {
        const QString path = QString::fromStdString(platform::ExeFile("mbx.log"));
        QFile::remove(path);
        {
            TMBXCommunicator mbx;
            mbx.SetLogToFile(true);
            TPCANMsg m;
            QCOMPARE(mbx.My_CAN_Read(m), CAN_ERR_QRCVEMPTY);
            QRegularExpression empty("^\\[Rx \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]  {25}\\(0020: qrcvempty\\) nad=0$");
            QVERIFY2(empty.match(QString::fromStdString(mbx.Trace().back())).hasMatch(), mbx.Trace().back().c_str());
            mbx.My_CAN_Write(Msg(0x16600000 + 9, {1, 2}));
            // Not connected: the frame is queued all the same, the exchange fails silently.
            const QString expected = "] 16600009 01 02 " + QString(18, ' ') + "(0000: can_ok) nad=9";
            QVERIFY2(QString::fromStdString(mbx.Trace().back()).endsWith(expected), mbx.Trace().back().c_str());
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll().count('\n'), 2);
    }

    // A day-long session with the trace on must not fill the memory: the latest lines are kept, and
    // the file says how many earlier ones were dropped.
    void traceKeepsTheLatestLines()
    {
        const QString path = QString::fromStdString(platform::ExeFile("mbx.log"));
        QFile::remove(path);
        const size_t extra = 7;
        {
            TMBXCommunicator mbx;
            mbx.SetLogToFile(true);
            TPCANMsg m;
            for (size_t i = 0; i < TMBXCommunicator::TraceLimit + extra - 1; ++i)
                mbx.My_CAN_Read(m);
            mbx.My_CAN_Write(Msg(0x16600000 + 9, {1, 2}));
            QCOMPARE(mbx.Trace().size(), TMBXCommunicator::TraceLimit);
            QCOMPARE(mbx.TraceLinesDropped(), uint64_t(extra));
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), qsizetype(TMBXCommunicator::TraceLimit + 2)); // the note, the lines, ""
        QVERIFY2(lines[0].contains(QByteArray::number(qulonglong(extra)) + " earlier lines dropped"), lines[0].constData());
        QVERIFY2(lines[lines.size() - 2].contains("16600009 01 02"), lines[lines.size() - 2].constData());
        f.close();
        QFile::remove(path);
    }

    void firstAnswerAfterInitIsDropped()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        TPCANMsg m;
        QCOMPARE(t.CAN_Read(m), CAN_ERR_QRCVEMPTY);
        QCOMPARE(m.ID, 0u);
        QVERIFY(OpenTunnel(t));
        tp.Queue(Packed(Msg(0x07800000 + 1, {0, 0, 0, 29})));
        tp.Queue(Packed(Msg(0x07800000 + 2, {0, 0, 0, 29})));
        QTRY_COMPARE(int(tp.Pending()), 0);
        uint32_t status = CAN_ERR_QRCVEMPTY;
        for (int i = 0; i < 500 && status == CAN_ERR_QRCVEMPTY; ++i) {
            status = t.CAN_Read(m);
            if (status == CAN_ERR_QRCVEMPTY)
                QTest::qWait(10);
        }
        QCOMPARE(status, CAN_ERR_OK);
        QCOMPARE(m.ID, uint32_t(0x07800002));
        QCOMPARE(t.CAN_Read(m), CAN_ERR_QRCVEMPTY);
        t.CAN_Close();
    }

    void framesWrittenDuringAnExchangeGoOutTogether()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        // Write three frames from inside an exchange: the progress handler runs during its wait.
        bool written = false;
        t.Comm().SetOnProgress([&](uint32_t, uint32_t, bool&) {
            if (!written && t.ExchangeInProgress()) {
                written = true;
                for (uint32_t i = 1; i <= 3; ++i)
                    QCOMPARE(t.CAN_Write(Msg(0x18000000 + i)), CAN_ERR_OK);
            }
        });
        QTRY_VERIFY(written);
        t.Comm().SetOnProgress(nullptr);
        QTRY_COMPARE(int(tp.NonEmptyRequests().size()), 1);
        QCOMPARE(Hex(tp.NonEmptyRequests()[0]), std::string("80C0000008" "80C0000010" "80C0000018"));
        t.CAN_Close();
        QVERIFY(!t.TimerActive());
    }
};

QTEST_GUILESS_MAIN(TestTunnel)
#include "tst_modulebus_tunnel.moc"
