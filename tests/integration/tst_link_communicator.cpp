// The O-bus exchange against scripted peers over real UDP on loopback: retries, error answers,
// split frames, answers that are not ours, hostile datagrams, cancel, direct mode and the log.
#include "FakePeer.h"
#include "TestSupport.h"
#include "link/uCommunication.h"
#include "platform/Platform.h"
#include "sim/Simulator.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace testsupport;

namespace {
const char* kPeerIp = "127.0.0.2";

std::unique_ptr<TCommunicator> OpenComm(int32_t nad, const std::string& ip = kPeerIp, int waitMs = 300, int retries = 0,
                                        bool direct = false)
{
    auto comm = std::make_unique<TCommunicator>();
    comm->SetDirectReceive(direct);
    if (!comm->Open(""))
        return nullptr;
    comm->SetKorvoNAD(nad);
    comm->SetKorvoIP(ip);
    comm->SetWaitTime(waitMs);
    comm->SetNoRetires(retries);
    return comm;
}
// The answers read by the listener thread, or by the exchange itself (as while the tunnel is open).
void ReceiveModes()
{
    QTest::addColumn<bool>("direct");
    QTest::newRow("listener thread") << false;
    QTest::newRow("waiting thread") << true;
}
} // namespace

class TestCommunicator : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { REQUIRE_PRIVATE_NETWORK(); }

    void silentControllerCostsEveryAttempt()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 100, 2);
        QVERIFY(comm);
        QVERIFY(!comm->Ping());
        QCOMPARE(int(peer.Requests().size()), 3);
        QCOMPARE(comm->KorvoIP(), std::string(kPeerIp));
    }

    void errorAnswerFailsEachAttemptAtOnce()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [](const PeerRequest&) {
            return std::vector<std::vector<uint8_t>>{AnswerFrame(5, 1, 12, {})};
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 3);
        QVERIFY(comm);
        const int64_t start = platform::TickCount();
        QVERIFY(!comm->Ping());
        const int64_t elapsed = platform::TickCount() - start;
        QCOMPARE(int(peer.Requests().size()), 4);
        QCOMPARE(comm->ResponseErrorCode(), TMessageDirection::md_BADPASS);
        QVERIFY2(elapsed < 3000, "each attempt must end when the error answer arrives, not at its time-out");
    }

    // Exchanges back to back with a peer that answers at once: each ends with the answer to its own
    // request, never with the one before it, although the listener hands every answer over while
    // the next request is already being prepared.
    void backToBackExchangesTakeTheirOwnAnswers_data() { ReceiveModes(); }
    void backToBackExchangesTakeTheirOwnAnswers()
    {
        QFETCH(bool, direct);
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [](const PeerRequest& r) {
            const uint8_t tag = r.args.empty() ? 0 : r.args[0]; // the low byte of the address asked for
            return std::vector<std::vector<uint8_t>>{AnswerFrame(5, 1, 1, std::vector<uint8_t>(4, tag))};
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 0, direct);
        QVERIFY(comm);
        QCOMPARE(comm->DirectReceive(), direct);
        for (int i = 0; i < 300; ++i) {
            uint8_t data[obus::AnswerBufferSize] = {};
            QVERIFY2(comm->ReadData(uint16_t(i), 4, data), qPrintable(QString("exchange %1").arg(i)));
            QVERIFY2(std::all_of(data, data + 4, [i](uint8_t b) { return b == uint8_t(i); }),
                     qPrintable(QString("exchange %1 took another answer").arg(i)));
        }
        QCOMPARE(int(peer.Requests().size()), 300);
    }

    // Answers that come within a millisecond leave the event loop alone, but a long run of them
    // still lets it run every few milliseconds: a window reading a large file stays alive.
    void quickExchangesKeepTheEventLoopRunning_data() { ReceiveModes(); }
    void quickExchangesKeepTheEventLoopRunning()
    {
        QFETCH(bool, direct);
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = FakePeer::AckWith(5, {1, 2, 3, 4});
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 0, direct);
        QVERIFY(comm);
        int ticks = 0;
        QTimer tick;
        tick.setInterval(2);
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start();
        QElapsedTimer run;
        run.start();
        int exchanges = 0;
        while (run.elapsed() < 300) {
            uint8_t data[obus::AnswerBufferSize] = {};
            QVERIFY(comm->ReadData(0, 4, data));
            ++exchanges;
        }
        // Every 10 ms at the most: about 30 in 300 ms; a loop left alone would see none.
        QVERIFY2(ticks >= 10, qPrintable(QString("%1 timer ticks during %2 exchanges").arg(ticks).arg(exchanges)));
    }

    // Read by the waiting thread (as while the tunnel is open), a frame that follows each answer in a
    // datagram of its own (another controller's, so never an answer here): the wait ends with the
    // answer and leaves the frame in the socket; it is read later all the same, and every exchange
    // takes its own answer.
    void frameAfterTheAnswerIsReadLater()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [](const PeerRequest& r) {
            const uint8_t tag = r.args.empty() ? 0 : r.args[0];
            return std::vector<std::vector<uint8_t>>{AnswerFrame(5, 1, 1, std::vector<uint8_t>(4, tag)),
                                                     AnswerFrame(6, 1, 1, std::vector<uint8_t>(4, uint8_t(~tag)))};
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 0, true);
        QVERIFY(comm);
        int others = 0;
        comm->SetOnOBusRead([&](const std::string&, int, int32_t FromNAD, auto&&...) { others += FromNAD == 6; });
        for (int i = 0; i < 200; ++i) {
            uint8_t data[obus::AnswerBufferSize] = {};
            QVERIFY2(comm->ReadData(uint16_t(i), 4, data), qPrintable(QString("exchange %1").arg(i)));
            QVERIFY2(std::all_of(data, data + 4, [i](uint8_t b) { return b == uint8_t(i); }),
                     qPrintable(QString("exchange %1 took another answer").arg(i)));
        }
        uint8_t data[obus::AnswerBufferSize] = {};
        QVERIFY2(QTest::qWaitFor([&] { return comm->ReadData(0, 4, data) && others >= 200; }, 2000),
                 qPrintable(QString("%1 of 200 frames seen").arg(others)));
    }

    void splitFrameIsAssembled()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [](const PeerRequest&) {
            auto f = AnswerFrame(5, 1, 1, {1, 2, 3, 4, 5, 6});
            return std::vector<std::vector<uint8_t>>{{f.begin(), f.begin() + 7}, {f.begin() + 7, f.end()}};
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5);
        QVERIFY(comm);
        QVERIFY(comm->Ping());
        QCOMPARE(comm->LastData(), std::string("010203040506"));
    }

    // Only an answer addressed to the PC, from the addressed controller at its known address, ends
    // an exchange; foreign frames are passed over, also inside the same datagram.
    void answersThatAreNotOurs_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<bool>("thenGenuine");
        QTest::addColumn<bool>("ok");
        auto qb = [](const std::vector<uint8_t>& v) { return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size())); };
        QTest::newRow("from another NAD") << qb(AnswerFrame(6, 1, 1, {})) << false << false;
        QTest::newRow("to another NAD") << qb(AnswerFrame(5, 7, 1, {})) << false << false;
        QTest::newRow("garbage") << QByteArray("\x01\x02\xAA\x55\x09", 5) << false << false;
        QTest::newRow("odd-aligned marker") << QByteArray("\x0A\xA5\x50\x00", 4) << false << false;
        QTest::newRow("foreign then genuine") << qb(AnswerFrame(6, 1, 1, {})) << true << true;
    }
    void answersThatAreNotOurs()
    {
        QFETCH(QByteArray, first);
        QFETCH(bool, thenGenuine);
        QFETCH(bool, ok);
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [&](const PeerRequest&) {
            std::vector<uint8_t> d(first.begin(), first.end());
            if (thenGenuine) {
                auto g = AnswerFrame(5, 1, 1, {0x42});
                d.insert(d.end(), g.begin(), g.end());
            }
            return std::vector<std::vector<uint8_t>>{d};
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 200);
        QVERIFY(comm);
        QCOMPARE(comm->Ping(), ok);
        if (ok)
            QCOMPARE(comm->LastData(), std::string("42"));
    }

    // Text that starts like a frame but never becomes one, sent just before the simulator's answer
    // from another host or from another port of the controller's own address, costs the exchange
    // nothing; an answer split over two datagrams is still joined.
    void garbageJustBeforeTheAnswer_data()
    {
        QTest::addColumn<QString>("garbageFrom"); // address:port
        QTest::addColumn<QByteArray>("garbage");
        QTest::addColumn<bool>("split");
        auto qb = [](const std::vector<uint8_t>& v) { return QByteArray(reinterpret_cast<const char*>(v.data()), int(v.size())); };
        const QByteArray badLength("\xAA\x55\xFF\xFF\x05\x00\x00\x00", 8);
        auto badSum = AnswerFrame(5, 1, 1, {0x42});
        badSum.back() ^= 0x01;
        const QByteArray longClaim("\xAA\x55\xE8\x03\x05\x00\x00\x00\x01\x00", 10);
        for (const char* from : {"127.0.0.3:8442", "127.0.0.2:0"}) {
            for (bool split : {false, true}) {
                const QString tail = QString(from).startsWith("127.0.0.3") ? "another host" : "controller address";
                const QString how = split ? ", split answer" : "";
                QTest::newRow(qPrintable("length out of range from " + tail + how)) << from << badLength << split;
                QTest::newRow(qPrintable("bad checksum from " + tail + how)) << from << qb(badSum) << split;
                QTest::newRow(qPrintable("long claim from " + tail + how)) << from << longClaim << split;
            }
        }
    }
    void garbageJustBeforeTheAnswer()
    {
        QFETCH(QString, garbageFrom);
        QFETCH(QByteArray, garbage);
        QFETCH(bool, split);
        sim::SimControllerConfig config;
        config.nad = 5;
        config.ip = kPeerIp;
        config.faults.answerDelayMs = 40; // the garbage surely arrives first
        config.faults.splitPercent = split ? 100 : 0;
        sim::TSimulator simulator;
        QVERIFY(simulator.AddController(config));
        std::string error;
        QVERIFY2(simulator.Start(&error), error.c_str());
        FakePeer sender(garbageFrom.section(':', 0, 0).toStdString(), garbageFrom.section(':', 1).toInt(), 0);
        QVERIFY(sender.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 0);
        QVERIFY(comm);
        const std::vector<uint8_t> bytes(garbage.begin(), garbage.end());
        bool sent = false;
        comm->SetOnProgress([&](uint32_t, uint32_t, bool&) {
            if (!sent)
                sender.SendRaw(comm->HostIP(), comm->HostPort(), bytes);
            sent = true;
        });
        for (int round = 0; round < 2; ++round) {
            sent = false;
            const int64_t start = platform::TickCount();
            QVERIFY(comm->Ping());
            const int64_t elapsed = platform::TickCount() - start;
            QVERIFY2(elapsed < 1500, qPrintable(QString("the exchange took %1 ms").arg(elapsed)));
        }
        QCOMPARE(int(simulator.Controller(0).RequestCount(16)), 2);
    }

    // The controller's own datagrams: text that can never become a frame, or that announces more
    // than follows, does not hold up its answer in the next datagram.
    void ownGarbageBeforeTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("garbage");
        QTest::addColumn<bool>("splitAnswer");
        const QByteArray longClaim("\xAA\x55\xE8\x03\x05\x00\x00\x00\x01\x00", 10);
        QTest::newRow("length out of range") << QByteArray("\xAA\x55\x01\x00\x05", 5) << false;
        QTest::newRow("long claim") << longClaim << false;
        QTest::newRow("long claim, split answer") << longClaim << true;
        QTest::newRow("junk behind a marker-less start") << QByteArray("\x01\x02\x03", 3) << true;
    }
    void ownGarbageBeforeTheAnswer()
    {
        QFETCH(QByteArray, garbage);
        QFETCH(bool, splitAnswer);
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = [&](const PeerRequest&) {
            const auto f = AnswerFrame(5, 1, 1, {0x42, 0x43});
            std::vector<std::vector<uint8_t>> out{{garbage.begin(), garbage.end()}};
            if (splitAnswer) {
                out.push_back({f.begin(), f.begin() + 9});
                out.push_back({f.begin() + 9, f.end()});
            } else {
                out.push_back(f);
            }
            return out;
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 3000, 0);
        QVERIFY(comm);
        const int64_t start = platform::TickCount();
        QVERIFY(comm->Ping());
        QVERIFY(platform::TickCount() - start < 1500);
        QCOMPARE(comm->LastData(), std::string("4243"));
    }

    void forgedAnswerFromAnotherAddressIsIgnored()
    {
        FakePeer controller(kPeerIp, 8442, 5); // silent
        FakePeer forger("127.0.0.3", 8442, 5);
        QVERIFY(controller.Start());
        QVERIFY(forger.Start());
        auto comm = OpenComm(5, kPeerIp, 300);
        QVERIFY(comm);
        controller.OnRequest = nullptr;
        bool sent = false;
        std::atomic<int> received{0};
        int receivedWhileWaiting = 0;
        comm->SetOnRecieve([&] { ++received; });
        comm->SetOnProgress([&](uint32_t, uint32_t, bool&) {
            if (!sent && !controller.Requests().empty()) {
                forger.SendRaw("127.0.0.1", comm->HostPort(), AnswerFrame(5, 1, 1, {}));
                sent = true;
            }
            receivedWhileWaiting = received;
        });
        QVERIFY(!comm->Ping());
        // The forged answer did reach the communicator while it waited, and was turned away.
        QCOMPARE(receivedWhileWaiting, 1);
    }

    // A frame the sender check turns away, arriving after the request went out but before the
    // wait began, is no answer: the previous exchange's success must not be reported again.
    // A socket bound to any port holds that port alone: another asking for it, even one ready to
    // share, is refused. Otherwise two sockets of one program (the plant update's, one per
    // controller) could end up on one port, and one would take the other's answers.
    void anyPortIsHeldAlone()
    {
        TUdpSocketService socket;
        socket.SetBinding("127.0.0.1", 0);
        QVERIFY(socket.Activate());
        const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
        QVERIFY(other >= 0);
        int one = 1;
        ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(socket.BoundPort()));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int bound = ::bind(other, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::close(other);
        QCOMPARE(bound, -1);
    }

    void rejectedFrameBeforeTheWaitIsNoAnswer()
    {
        std::atomic<bool> answering{true};
        FakePeer controller(kPeerIp, 8442, 5);
        controller.OnRequest = [&](const PeerRequest&) {
            return answering ? std::vector<std::vector<uint8_t>>{AnswerFrame(5, 1, 1, {})}
                             : std::vector<std::vector<uint8_t>>{};
        };
        FakePeer forger("127.0.0.3", 8442, 6);
        QVERIFY(controller.Start());
        QVERIFY(forger.Start());
        auto comm = OpenComm(5, kPeerIp, 300, 1);
        QVERIFY(comm);
        QVERIFY(comm->Ping());
        QCOMPARE(comm->ResponseErrorCode(), TMessageDirection::md_ACK);

        answering = false;
        std::atomic<int> received{0};
        comm->SetOnRecieve([&] { ++received; });
        comm->SetOnSend([&] {
            // Another controller's frame, handled by the listener before the wait starts.
            const int before = received;
            forger.SendRaw(comm->HostIP(), comm->HostPort(), AnswerFrame(6, 1, 1, {}));
            for (int i = 0; i < 500 && received == before; ++i)
                platform::SleepMs(1);
            platform::SleepMs(20);
        });
        QVERIFY(!comm->Ping());
        QCOMPARE(int(received), 2);
        QCOMPARE(int(controller.Requests().size()), 3);
    }

    // A second frame right behind the answer (a late duplicate, say) must not replace the data of
    // the answer the exchange took: code and data are read as one.
    void answerDataStaysWithItsCode_data() { ReceiveModes(); }
    void answerDataStaysWithItsCode()
    {
        QFETCH(bool, direct);
        FakePeer controller(kPeerIp, 8442, 5);
        controller.OnRequest = [](const PeerRequest&) {
            return std::vector<std::vector<uint8_t>>{AnswerFrame(5, 1, 1, {1, 2}), AnswerFrame(5, 1, 1, {9, 9})};
        };
        QVERIFY(controller.Start());
        auto comm = OpenComm(5, kPeerIp, 500, 0, direct);
        QVERIFY(comm);
        for (int i = 0; i < 20; ++i) {
            TSysStatus sys = TSysStatus::ssNone;
            TPLCStatus plc = TPLCStatus::psNone;
            QVERIFY2(comm->ReadStatus(sys, plc), qPrintable(QString("round %1").arg(i)));
            QCOMPARE(sys, TSysStatus::ssKernel);
            QCOMPARE(plc, TPLCStatus::psRun);
            QCOMPARE(comm->LastData(), std::string("0102"));
            // Let the duplicate go by while no exchange waits: taken by the next wait, it would be
            // that exchange's answer (answers are not matched to requests).
            PumpFor(30);
        }
    }

    // The tests here replace a peer's handler while its listener serves requests; the harness
    // must allow that (ThreadSanitizer sees the handler's hand-over).
    void peerHandlerMayBeReplacedWhileItServes()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = FakePeer::AckWith(5);
        QVERIFY(peer.Start());
        constexpr int kRequests = 300;
        std::thread client([] {
            TUdpSocketService socket;
            socket.SetBinding("127.0.0.1", 0);
            socket.Activate();
            const auto request = AnswerFrame(1, 5, 0, {});
            for (int i = 0; i < kRequests; ++i) {
                socket.SendTo(kPeerIp, 8442, request.data(), request.size());
                platform::SleepMs(1);
            }
            socket.Deactivate();
        });
        // No other hand-over between this thread and the listener: only the handler's own.
        for (int i = 0; i < kRequests; ++i) {
            peer.OnRequest = (i % 2) ? FakePeer::Handler() : FakePeer::AckWith(5, {uint8_t(i)});
            platform::SleepMs(1);
        }
        client.join();
        QTRY_COMPARE(int(peer.Requests().size()), kRequests);
    }

    void hostileDatagramsNeitherCrashNorAnswer()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        std::mt19937 rng(1234);
        peer.OnRequest = [&](const PeerRequest&) {
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < 40; ++i) {
                std::vector<uint8_t> d(rng() % 5000);
                for (auto& b : d)
                    b = uint8_t(rng());
                if (d.size() > 4 && i % 2) {
                    d[0] = 0xAA;
                    d[1] = 0x55;
                }
                out.push_back(d);
            }
            auto oversized = AnswerFrame(5, 1, 1, std::vector<uint8_t>(1100, 7)); // L > 1024
            out.push_back(oversized);
            return out;
        };
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 300);
        QVERIFY(comm);
        QVERIFY(!comm->Ping());
        // The link still works afterwards.
        peer.OnRequest = FakePeer::AckWith(5);
        QVERIFY(comm->Ping());
    }

    void cancelEndsWaitButRetriesStillSend()
    {
        FakePeer peer(kPeerIp, 8442, 5);
        QVERIFY(peer.Start());
        auto comm = OpenComm(5, kPeerIp, 5000, 2);
        QVERIFY(comm);
        comm->SetOnProgress([](uint32_t, uint32_t, bool& cancel) { cancel = true; });
        const int64_t start = platform::TickCount();
        QVERIFY(!comm->Ping());
        QVERIFY(platform::TickCount() - start < 4000);
        QTRY_COMPARE(int(peer.Requests().size()), 3);
    }

    void directModeBroadcastsFromPort65535()
    {
        FakePeer wildcard("", 8442, 5);
        wildcard.OnRequest = FakePeer::AckWith(5);
        QVERIFY(wildcard.Start());
        TCommunicator comm;
        QVERIFY(comm.Open(""));
        comm.SetDirectConnection(true);
        comm.SetKorvoNAD(5);
        comm.SetWaitTime(500);
        comm.SetNoRetires(0);
        QVERIFY(comm.Connect());
        QCOMPARE(comm.HostPort(), 65535);
        auto reqs = wildcard.Requests();
        QVERIFY(!reqs.empty());
        QCOMPARE(reqs[0].fromPort, 65535);

        // After a disconnect the next request still leaves the chosen adapter from port 65535.
        QVERIFY(comm.Disconnect());
        wildcard.ClearRequests();
        QVERIFY(comm.Connect());
        reqs = wildcard.Requests();
        QVERIFY(!reqs.empty());
        QCOMPARE(reqs[0].fromPort, 65535);
        QCOMPARE(comm.HostIP(), comm.EthAdapter().IPAddress());
    }

    void logLinesAndMaskedHash()
    {
        const QString path = QString::fromStdString(platform::ExeFile("o-bus.log"));
        QFile::remove(path);
        FakePeer peer(kPeerIp, 8442, 5);
        peer.OnRequest = FakePeer::AckWith(5, {0x34, 0x12});
        QVERIFY(peer.Start());
        auto comm = OpenComm(5);
        QVERIFY(comm);
        comm->SetLogToFile(true);
        comm->SetPasswordCRC(0xBEEF);
        uint16_t crc = 0;
        QVERIFY(comm->GetKorvoPasswordCRC(crc));
        QCOMPARE(crc, uint16_t(0x1234));
        comm->SetLogToFile(false);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLatin1(f.readAll()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
        QVERIFY(stamp.match(lines[0]).hasMatch());
        QVERIFY(lines[0].mid(24).startsWith("Tx (127.0.0.1:"));
        QVERIFY(lines[0].contains("->127.0.0.2:8442): AA55"));
        QVERIFY(lines[1].mid(24).startsWith("Rx (127.0.0.2:8442->127.0.0.1:"));
        // Neither the PC's hash nor the controller's appears in clear; the lengths stay.
        QVERIFY(!lines[0].contains("EFBE"));
        QVERIFY(!lines[1].contains("3412"));
        const int frameChars = int(lines[0].size() - lines[0].indexOf("): ") - 3);
        QCOMPARE(frameChars, 38);
    }
};

QTEST_GUILESS_MAIN(TestCommunicator)
#include "tst_link_communicator.moc"
