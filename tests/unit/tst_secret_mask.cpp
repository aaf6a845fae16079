#include "node/v_secret_mask.h"

#include <QtTest>

// A password hidden in error texts in each form a URL may carry it.
class TestSecretMask : public QObject
{
    Q_OBJECT
private slots:
    void apply_data();
    void apply();
};

void TestSecretMask::apply_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");

    const QString odd = "p%41ss:w@rd/1";
    QTest::newRow("plain") << "Wr1teLogs9"
                           << "ftp://cane:Wr1teLogs9@host/ failed"
                           << "ftp://cane:***@host/ failed";
    QTest::newRow("twice") << "Wr1teLogs9"
                           << "Wr1teLogs9 and Wr1teLogs9"
                           << "*** and ***";
    QTest::newRow("as QUrl encodes it") << odd << "ftp://odd:p%2541ss%3Aw%40rd%2F1@host/"
                                        << "ftp://odd:***@host/";
    QTest::newRow("escapes in lower case") << odd << "ftp://odd:p%2541ss%3aw%40rd%2f1@host/"
                                           << "ftp://odd:***@host/";
    QTest::newRow("every character escaped") << "ab!*"
                                             << "user:%61%62%21%2A@host"
                                             << "user:***@host";
    QTest::newRow("characters a URL may leave, escaped") << "Wr!te*Logs"
                                                         << "ftp://u:Wr%21te%2aLogs@host"
                                                         << "ftp://u:***@host";
    QTest::newRow("some escaped, some not") << odd << "p%41ss%3Aw@rd%2F1 seen"
                                            << "*** seen";
    QTest::newRow("non-ASCII, as it is and escaped")
        << QString::fromUtf8("gr\xc3\xbcn-W\xc3\xa4ld")
        << QString::fromUtf8("gr\xc3\xbcn-W%C3%A4ld / gr%c3%bcn-W\xc3\xa4ld") << "*** / ***";
    QTest::newRow("characters of regular expressions") << "a.b*c(d)"
                                                       << "axb a.b*c(d)"
                                                       << "axb ***";
    QTest::newRow("other letter case is another password") << "Wr1teLogs9"
                                                           << "wr1telogs9"
                                                           << "wr1telogs9";
    QTest::newRow("no secret") << ""
                               << "Logging in to 127.0.0.1 failed"
                               << "Logging in to 127.0.0.1 failed";
}

void TestSecretMask::apply()
{
    QFETCH(QString, secret);
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(VSecretMask(secret).apply(text), masked);
}

QTEST_GUILESS_MAIN(TestSecretMask)
#include "tst_secret_mask.moc"
