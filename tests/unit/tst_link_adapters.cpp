// IPv4 text helpers, adapters, and the controller records and list.
#include "TestSupport.h"
#include "link/uEthernetUtils.h"
#include "link/uKorvo.h"

// Checks the IPv4 text functions, the adapter list and the controller records and list. Refresh
// and GetDefault need the machine's real interfaces, with at least the loopback one.
class TestAdapters : public QObject {
    Q_OBJECT
private slots:
    // Each row is text with whether IsIPAddress accepts it.
    void isIPAddress_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("plain") << "192.0.2.10" << true;
        QTest::newRow("two dots") << "100.200.3" << false;
        QTest::newRow("part above 255") << "256.1.1.1" << false;
        QTest::newRow("dot dot") << "10..20.30" << false;
        QTest::newRow("dot at end") << "10.20.30." << false;
        QTest::newRow("dot first") << ".10.20.30" << false;
        QTest::newRow("five parts") << "1.2.3.4.5" << true;
        QTest::newRow("four digits last") << "1.2.3.4567" << false;
        QTest::newRow("too short") << "1.2.3" << false;
        QTest::newRow("four digits first") << "1234.5.6.7" << false;
        QTest::newRow("empty") << "" << false;
        // Leading zeros are accepted as long as each part fits in three digits.
        QTest::newRow("leading zeros") << "010.000.000.001" << true;
        QTest::newRow("letter") << "1.2.3.a" << false;
        // Sixteen characters are refused even though the three-dot shape is kept.
        QTest::newRow("sixteen chars") << "100.100.100.1000" << false;
    }
    // Compares the answer for the row's text with the expected acceptance.
    void isIPAddress()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QCOMPARE(IsIPAddress(text.toStdString()), ok);
    }

    // Addresses are packed with the first part in the top byte; text that is not an address gives
    // 0.
    void conversions()
    {
        QCOMPARE(IPToCardinal("1.2.3.4"), 0x01020304u);
        QCOMPARE(IPToCardinal("1.2.3.4.5"), 0u);
        QCOMPARE(IPToCardinal("x"), 0u);
        // 0xC0, 0x00, 0x02, 0x0A are 192, 0, 2 and 10, from the highest byte to the lowest.
        QCOMPARE(CardinalToIP(0xC000020A), std::string("192.0.2.10"));
        QCOMPARE(GetBroadcastAddress("192.0.2.10", "255.255.255.0"), std::string("192.0.2.255"));
        // The broadcast keeps the address bits under the mask and sets all others: 198 stays and
        // the last three parts become 255.
        QCOMPARE(GetBroadcastAddress("198.51.100.3", "255.0.0.0"), std::string("198.255.255.255"));
        // An unreadable mask counts as 0, so every bit is set and the result is 255.255.255.255.
        QCOMPARE(GetBroadcastAddress("198.51.100.3", "x"), std::string("255.255.255.255"));
        // An unreadable address counts as 0, leaving only the bits outside the mask: 0.0.255.255.
        QCOMPARE(GetBroadcastAddress("x", "255.255.0.0"), std::string("0.0.255.255"));
    }

    // Each row is text with the expected success, host and port; without a port the port comes
    // back as -1.
    void splitHostPort_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("with port") << "192.0.2.20:8442" << true << "192.0.2.20" << 8442;
        QTest::newRow("no port") << "192.0.2.20" << true << "192.0.2.20" << -1;
        QTest::newRow("bad port") << "192.0.2.20:x" << false << "" << 0;
        // A host name is resolved to its IPv4 address.
        QTest::newRow("name") << "localhost:9000" << true << "127.0.0.1" << 9000;
    }
    // On failure the outputs are not compared, since the text could not be split.
    void splitHostPort()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, host);
        QFETCH(int, port);
        std::string h;
        int p = 0;
        QCOMPARE(SplitHostPort(text.toStdString(), h, p), ok);
        if (ok) {
            QCOMPARE(QString::fromStdString(h), host);
            QCOMPARE(p, port);
        }
    }

    // The adapter list owns its entries through unique_ptr. Lookups by an unknown ID return -1 or
    // null.
    void adapterList()
    {
        TEthernetAdapterInfoList list;
        list.Add(std::make_unique<TEthernetAdapterInfo>("eth9", "LAN adapter", "192.0.2.10", "255.255.255.0"));
        QCOMPARE(list.GetItem(0)->BroadcastAddress(), std::string("192.0.2.255"));
        QCOMPARE(list.IndexOf("nope"), -1);
        QVERIFY(list.GetByID("eth9"));
        // Index 5 is outside a one-entry list, so the delete changes nothing and the count stays
        // 1.
        list.Delete(5);
        QCOMPARE(list.Count(), 1);
        list.Delete(0);
        QCOMPARE(list.Count(), 0);

        TEthernetAdapterInfo info("eth9", "d", "1.2.3.4", "255.0.0.0");
        // When the adapter ID is not found, the earlier address stays in place.
        QVERIFY(!info.SetByID("no-such-adapter"));
        QCOMPARE(info.IPAddress(), std::string("1.2.3.4"));

        // Loopback is listed like any adapter; the default falls back to it when nothing else runs.
        list.Refresh();
        bool hasLoopback = false;
        for (int i = 0; i < list.Count(); ++i)
            hasLoopback |= list.GetItem(i)->IPAddress() == "127.0.0.1";
        QVERIFY(hasLoopback);
        // A default-constructed adapter is filled by GetDefault. With no other interface running
        // that is loopback, so its broadcast is still a valid address.
        TEthernetAdapterInfo def;
        QVERIFY(def.GetDefault());
        QVERIFY(IsIPAddress(def.BroadcastAddress()));
    }

    // A controller record keeps its NAD and passes it on to its comm object. The IP belongs to one
    // NAD.
    void korvoRecord()
    {
        TKorvo k(5);
        QCOMPARE(k.NAD(), 5);
        QCOMPARE(k.IP(), std::string());
        QCOMPARE(k.Comm().KorvoNAD(), 5);
        k.SetIP("192.0.2.20");
        QCOMPARE(k.IP(), std::string("192.0.2.20"));
        // Changing to a different NAD clears the IP.
        k.SetNAD(6);
        QCOMPARE(k.IP(), std::string());
        k.SetIP("192.0.2.20");
        // Setting the NAD it already has keeps the IP.
        k.SetNAD(6);
        QCOMPARE(k.IP(), std::string("192.0.2.20"));
        // A non-empty password gives a non-zero hash on the comm side; clearing it brings the hash
        // back to 0.
        k.SetPassword("secret");
        QVERIFY(k.Comm().PasswordCRC() != 0);
        k.SetPassword("");
        QCOMPARE(k.Comm().PasswordCRC(), uint16_t(0));
        QCOMPARE(k.ProgramDate(), std::string());
    }

    // The packed value uses the DOS layout: year offset from bit 25, month from bit 21, day from
    // bit 16, hours from bit 11, minutes from bit 5, and seconds halved in the low five bits, so 4
    // shows as 8 seconds.
    void dosDateText()
    {
        // 2021-03-05 14:07:08 and midnight of the same day.
        const int32_t packed = int32_t((41u << 25) | (3u << 21) | (5u << 16) | (14u << 11) | (7u << 5) | 4u);
        // Expected text follows the system locale: a short date and a long time, joined by one
        // space.
        const QLocale loc = QLocale::system();
        QCOMPARE(QString::fromStdString(DosDateTimeText(packed)),
                 loc.toString(QDate(2021, 3, 5), QLocale::ShortFormat) + " " +
                     loc.toString(QTime(14, 7, 8), QLocale::LongFormat));
        // With the time bits all zero, only the date is shown.
        const int32_t midnight = int32_t((41u << 25) | (3u << 21) | (5u << 16));
        QCOMPARE(QString::fromStdString(DosDateTimeText(midnight)), loc.toString(QDate(2021, 3, 5), QLocale::ShortFormat));
        // A zero value and a month of 13 both give empty text instead of a date.
        QCOMPARE(DosDateTimeText(0), std::string());
        QCOMPARE(DosDateTimeText(int32_t((41u << 25) | (13u << 21) | (5u << 16))), std::string()); // month 13
    }

    // The list holds raw TKorvo pointers. Remove hands an entry back to the caller, and entries
    // with the same NAD may coexist.
    void korvoList()
    {
        TKorvoList list;
        QVERIFY(!list.GetByNAD(7));
        list.AddNewKorvoByNAD(7);
        list.AddNewKorvoByNAD(3);
        // Adding NAD 7 a second time makes a new entry, and GetByNAD then finds that later one.
        const int later = list.AddNewKorvoByNAD(7);
        QCOMPARE(list.GetByNAD(7), list.GetItem(later));
        TKorvo* removed = list.GetItem(1);
        // Remove returns the index the entry had, here 1 for the NAD 3 record.
        QCOMPARE(list.Remove(removed), 1);
        QCOMPARE(list.Count(), 2);
        QCOMPARE(removed->NAD(), 3); // still usable, now ours to free
        delete removed;
        list.AddNewKorvoByNAD(1);
        // The comparator returns the NAD difference, negative when a comes first, so the order
        // becomes 1, 7, 7.
        list.Sort([](const TKorvo* a, const TKorvo* b) { return a->NAD() - b->NAD(); });
        QCOMPARE(list.GetItem(0)->NAD(), 1);
        QCOMPARE(list.GetItem(2)->NAD(), 7);
        // An index past the end gives null, not an error.
        QVERIFY(!list.GetItem(3));
        list.Clear();
        QCOMPARE(list.Count(), 0);
    }
};

// Runs the adapter tests without a GUI application.
QTEST_GUILESS_MAIN(TestAdapters)
#include "tst_link_adapters.moc"
