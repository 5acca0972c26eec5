// The CAN tunnel: packing, unpacking, the frame text, and the exchange against a scripted controller.
#include "FakePeer.h"
#include "link/uCommSettings.h"
#include "TestSupport.h"
#include "modulebus/OBusMBXTunneller.h"
#include "modulebus/uMBXComm.h"
#include "platform/Exceptions.h"
#include "platform/Platform.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>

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

// A controller that answers every MBX_Messages with the frames queued for it. Seeded faults: the
// first lostPings pings and the first silentPolls polls go unanswered; refusePing answers pings with
// an error code; flood answers every poll with a full answer.
struct TunnelPeer {
    FakePeer peer{"127.0.0.2", 8442, 5};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> replies; // one payload per answer; empty: no frames
    std::vector<std::vector<uint8_t>> requests;
    int pings = 0;
    int lostPings = 0;
    bool refusePing = false;
    int polls = 0;
    int silentPolls = 0;
    bool flood = false;

    bool Start()
    {
        peer.OnRequest = [this](const PeerRequest& r) -> std::vector<std::vector<uint8_t>> {
            std::lock_guard<std::mutex> g(lock);
            if (r.command == 16) {
                if (++pings <= lostPings)
                    return {};
                return {AnswerFrame(5, 1, refusePing ? 4 : 1, {})};
            }
            if (r.command == 128 && r.args.size() >= 2)
                requests.emplace_back(r.args.begin() + 2, r.args.end());
            if (r.command == 128 && ++polls <= silentPolls)
                return {};
            std::vector<uint8_t> payload;
            if (r.command == 128 && flood)
                payload = FullAnswer();
            else if (r.command == 128 && !replies.empty()) {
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
    int Pings()
    {
        std::lock_guard<std::mutex> g(lock);
        return pings;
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
    // Announcements of NAD first, first + 1, ...: 9 bytes each.
    static std::vector<uint8_t> Announcements(uint32_t first, int count)
    {
        std::vector<uint8_t> payload;
        for (int i = 0; i < count; ++i) {
            const auto f = Packed(Msg(0x07800000 + first + uint32_t(i), {0, 0, 0, 29}));
            payload.insert(payload.end(), f.begin(), f.end());
        }
        return payload;
    }
    // 113 announcements, 1017 bytes: no room left for another frame.
    static std::vector<uint8_t> FullAnswer() { return Announcements(1, 113); }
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

    // What the controller kept from before the connection, as answers waiting for the first polls:
    // every full answer and the first one that is not are dropped inside CAN_Init; the first frame
    // read afterwards is the first one sent after it.
    void backlogDrainedBeforeUse_data()
    {
        QTest::addColumn<QList<int>>("backlog"); // frames per waiting answer
        QTest::addColumn<int>("silentPolls");
        QTest::addColumn<int>("dropped");
        QTest::addColumn<int>("end");
        const int empty = int(TDrainEnd::deEmpty), notFull = int(TDrainEnd::deNotFull);
        QTest::newRow("none") << QList<int>{} << 0 << 0 << empty;
        QTest::newRow("small") << QList<int>{3} << 0 << 1 << notFull;
        QTest::newRow("exactly one answer") << QList<int>{113} << 0 << 1 << empty;
        QTest::newRow("several answers") << QList<int>{113, 113, 113, 20} << 0 << 4 << notFull;
        QTest::newRow("one almost full") << QList<int>{112, 5} << 0 << 2 << notFull;
        QTest::newRow("room for one more") << QList<int>{111, 5} << 0 << 1 << notFull;
        QTest::newRow("a poll lost") << QList<int>{113, 3} << 1 << 2 << notFull;
    }
    void backlogDrainedBeforeUse()
    {
        QFETCH(QList<int>, backlog);
        QFETCH(int, silentPolls);
        QFETCH(int, dropped);
        QFETCH(int, end);
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        tp.silentPolls = silentPolls;
        QVERIFY(tp.Start());
        for (int frames : backlog)
            tp.Queue(TunnelPeer::Announcements(1, frames));
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        QCOMPARE(int(tp.Pending()), backlog.size() - dropped);
        QCOMPARE(t.LastDrain().AnswersDropped, dropped);
        QCOMPARE(int(t.LastDrain().End), end);
        QCOMPARE(t.LastDrain().PollsUnanswered, silentPolls);
        int frames = 0;
        for (int i = 0; i < dropped; ++i)
            frames += backlog[i];
        QCOMPARE(t.LastDrain().FramesDropped, frames);

        // The answers the drain left are read as they come, then the first one sent after it.
        tp.Queue(TunnelPeer::Announcements(900, 1));
        QTRY_COMPARE_WITH_TIMEOUT(int(tp.Pending()), 0, 3000);
        std::vector<uint32_t> read;
        TPCANMsg m;
        for (const int64_t until = platform::TickCount() + 3000; platform::TickCount() < until;) {
            if (t.CAN_Read(m) != CAN_ERR_OK) {
                QTest::qWait(5);
                continue;
            }
            read.push_back(m.ID);
            if (m.ID == 0x07800000 + 900)
                break;
        }
        int left = 0;
        for (int i = dropped; i < backlog.size(); ++i)
            left += backlog[i];
        QCOMPARE(int(read.size()), left + 1);
        if (left > 0)
            QCOMPARE(read[0], uint32_t(0x07800000 + 1));
        QCOMPARE(t.CAN_Read(m), CAN_ERR_QRCVEMPTY);
        t.CAN_Close();
    }

    // A controller that answers the ping but none of the polls: the connection stands, and the first
    // answer with frames that comes later is still dropped whole, as it may hold the old backlog.
    void unansweredDrainDropsTheFirstAnswer()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        tp.silentPolls = 3;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        t.SetConnectRetries(2);
        QVERIFY(OpenTunnel(t));
        QCOMPARE(int(t.LastDrain().End), int(TDrainEnd::deNoAnswer));
        QCOMPARE(t.LastDrain().PollsUnanswered, 3);
        t.Comm().SetWaitTime(3000); // no answer may come too late on a busy machine from here on
        tp.Queue(TunnelPeer::Announcements(1, 1));
        tp.Queue(TunnelPeer::Announcements(2, 1));
        QTRY_COMPARE_WITH_TIMEOUT(int(tp.Pending()), 0, 3000);
        TPCANMsg m;
        QTRY_VERIFY_WITH_TIMEOUT(t.FrameWaiting(), 3000);
        QCOMPARE(t.CAN_Read(m), CAN_ERR_OK);
        QCOMPARE(m.ID, uint32_t(0x07800002));
        QCOMPARE(t.CAN_Read(m), CAN_ERR_QRCVEMPTY);
        t.CAN_Close();
    }

    // A bus that fills every answer: the drain gives up at its limits and the tunnel opens.
    void floodingBusEndsTheDrain()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        tp.flood = true;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        QCOMPARE(int(t.LastDrain().End), int(TDrainEnd::deCapped));
        QVERIFY(t.LastDrain().AnswersDropped > 1);
        QVERIFY(t.LastDrain().AnswersDropped <= DrainMaxAnswers);
        TPCANMsg m;
        QTRY_VERIFY_WITH_TIMEOUT(t.FrameWaiting(), 3000);
        QCOMPARE(t.CAN_Read(m), CAN_ERR_OK);
        t.CAN_Close();
    }

    // The connect's ping is tried again on a time-out, up to the retry count (3 here) times; a
    // refusal is final. The module communicator hands its settings' retry count to its tunnel.
    void connectRetriesLostPings_data()
    {
        QTest::addColumn<int>("lost");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<int>("pings");
        QTest::addColumn<bool>("throughModuleComm");
        QTest::newRow("answered") << 0 << false << true << 1 << false;
        QTest::newRow("one lost") << 1 << false << true << 2 << false;
        QTest::newRow("every retry used") << 3 << false << true << 4 << false;
        QTest::newRow("one lost too many") << 4 << false << false << 4 << false;
        QTest::newRow("refused") << 0 << true << false << 1 << false;
        QTest::newRow("one lost too many, module communicator's settings") << 4 << false << false << 4 << true;
    }
    void connectRetriesLostPings()
    {
        QFETCH(int, lost);
        QFETCH(bool, refused);
        QFETCH(bool, connects);
        QFETCH(int, pings);
        QFETCH(bool, throughModuleComm);
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        tp.lostPings = lost;
        tp.refusePing = refused;
        QVERIFY(tp.Start());
        TMBXCommunicator mbx;
        TOBusMBXTunneller own;
        TOBusMBXTunneller& t = throughModuleComm ? mbx.OBusMBXTunneller() : own;
        if (throughModuleComm)
            mbx.SetCommSettings({.MaxRetryMBX = 3});
        else
            t.SetConnectRetries(3);
        const bool opened = OpenTunnel(t);
        QCOMPARE(opened, connects);
        QCOMPARE(t.TimerActive(), connects);
        QTest::qWait(50); // a ping sent by mistake after the end would show here
        QCOMPARE(tp.Pings(), pings);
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

    // A quiet tunnel sends its poll and takes the answer at the next turn. A write in between takes
    // that answer first: none of its frames is lost, the requests stay one at a time, and the
    // frames come out in the order the controller gave them.
    void idlePollAnswerTakenBeforeAWrite()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        QVERIFY(t.Comm().DirectReceive());
        for (uint32_t round = 0; round < 20; ++round) {
            tp.Queue(TunnelPeer::Announcements(100 + 2 * round, 1));
            tp.Queue(TunnelPeer::Announcements(101 + 2 * round, 1));
            // The first goes out in the answer to the poll that is out now. Without the event loop
            // no turn takes that answer: the write comes while it waits unread. (A poll that waited
            // for its answer itself leaves none out; the loop then runs a turn now and then.)
            for (int i = 0; tp.Pending() == 2 && i < 5000; ++i) {
                if (i % 50 == 49)
                    PumpFor(10);
                else
                    platform::SleepMs(1);
            }
            QVERIFY(tp.Pending() < 2);
            QCOMPARE(t.CAN_Write(Msg(0x18000000 + round)), CAN_ERR_OK);
            QTRY_VERIFY_WITH_TIMEOUT(tp.Pending() == 0, 5000);
            // Frames went both ways: the tunnel waits for its answers until it has been quiet a while.
            PumpFor(int(TOBusMBXTunneller::QuietAfterMs) + 50);
            std::vector<uint32_t> nads;
            TPCANMsg m;
            while (t.CAN_Read(m) == CAN_ERR_OK)
                nads.push_back(m.ID & 0xFF);
            QCOMPARE(nads, (std::vector<uint32_t>{100 + 2 * round, 101 + 2 * round}));
        }
        QCOMPARE(int(tp.NonEmptyRequests().size()), 20);
        t.CAN_Close();
        QVERIFY(!t.Comm().DirectReceive());
    }

    // Which turns waited for their poll's answer (no poll left out when the turn ended): frames
    // that follow a write of ours keep every turn waiting while they come, announcements to a quiet
    // tunnel leave it quiet (a poll that waits wakes the program twice a turn).
    void framesKeepWaitingOnlyAfterAWrite_data()
    {
        QTest::addColumn<bool>("afterWrite");
        QTest::newRow("announcements to a quiet tunnel") << false;
        QTest::newRow("a stream after a write") << true;
    }
    void framesKeepWaitingOnlyAfterAWrite()
    {
        QFETCH(bool, afterWrite);
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        PumpFor(int(TOBusMBXTunneller::QuietAfterMs) + 50);
        int turns = 0, waited = 0;
        t.OnTurn = [&] {
            ++turns;
            waited += !t.Comm().MBX_MessagesBegun();
            // A frame every other turn, for 60 turns: a module that streams for 600 ms, long after
            // the write's own waiting has ended.
            if (turns <= 60 && turns % 2 == 0)
                tp.Queue(TunnelPeer::Announcements(uint32_t(turns), 1));
        };
        if (afterWrite)
            QCOMPARE(t.CAN_Write(Msg(0x18000000 + 7)), CAN_ERR_OK);
        QTRY_VERIFY_WITH_TIMEOUT(turns >= 60, 10000);
        t.OnTurn = nullptr;
        if (afterWrite)
            QVERIFY2(waited >= 55, std::to_string(waited).c_str());
        else // only the polls that measure the exchange time wait: one in 16
            QVERIFY2(waited <= 8, std::to_string(waited).c_str());
        t.CAN_Close();
    }

    // A tunnel that only listens still measures its exchange time (the plan's estimate needs it):
    // some of its quiet polls wait for their answers.
    void listeningTunnelMeasuresItsExchanges()
    {
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TOBusMBXTunneller t;
        QVERIFY(OpenTunnel(t));
        QCOMPARE(t.ExchangeMs(), 0.0);
        PumpFor(int(TOBusMBXTunneller::QuietAfterMs) + 400);
        QVERIFY2(t.ExchangeMs() > 0, "no exchange measured while listening");
        t.CAN_Close();
    }

    // A scan's last turn: frames that came while the link was open count even when the link closes
    // before the collection ran, whether their poll's answer was already read or still out.
    void lastTurnCountsAtDisconnect_data()
    {
        QTest::addColumn<bool>("answerRead");
        QTest::newRow("answer read, frames queued") << true;
        QTest::newRow("poll still out") << false;
    }
    void lastTurnCountsAtDisconnect()
    {
        QFETCH(bool, answerRead);
        REQUIRE_PRIVATE_NETWORK();
        TunnelPeer tp;
        QVERIFY(tp.Start());
        TMBXCommunicator mbx;
        TOBusMBXTunneller& t = mbx.OBusMBXTunneller();
        QVERIFY(t.Comm().Open(""));
        t.Comm().SetKorvoNAD(5);
        t.Comm().SetKorvoIP("127.0.0.2");
        QVERIFY(mbx.Connect());
        PumpFor(int(TOBusMBXTunneller::QuietAfterMs) + 50);
        // The first frame comes in one poll's answer, read at the next turn: it is then still
        // queued when that turn ends, while the second is in the answer of the poll still out.
        if (answerRead)
            tp.Queue(TunnelPeer::Announcements(41, 1));
        tp.Queue(TunnelPeer::Announcements(42, 1));
        // The loop ends inside the turn, as a scan's wait does: the collection has not run yet.
        QEventLoop loop;
        t.OnTurn = [&] {
            if (answerRead ? t.FrameWaiting() : t.Comm().MBX_MessagesBegun() && tp.Pending() == 1)
                loop.quit();
        };
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        t.OnTurn = nullptr;
        // The poll out has taken the last frame; its answer is still unread.
        for (int i = 0; tp.Pending() > 0 && i < 2000; ++i)
            platform::SleepMs(1);
        QCOMPARE(int(tp.Pending()), 0);
        QVERIFY(mbx.NADList().GetByNAD(42) == nullptr);
        mbx.Disconnect();
        const TNADEntry* heard = mbx.NADList().GetByNAD(42);
        QVERIFY(heard != nullptr);
        QCOMPARE(heard->MsgCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestTunnel)
#include "tst_modulebus_tunnel.moc"
