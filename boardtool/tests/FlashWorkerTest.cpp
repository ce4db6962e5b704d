// The flash workers against an in-process simulated host whose board runs the flash loader design:
// the signals of each kind of run, what lands in the flash, and the timeout each run leaves set.
#include <SimHost.h>

#include "FlashDeleter.h"
#include "HostState.h"
#include "FlashInfo.h"
#include "FlashWriter.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

namespace {

// The device address of flash offset 0: a writeBlock at flashBase + at lands where flashBytes(at)
// reads.
constexpr uint32_t flashBase = 0x84000000;
// 9730652 bytes make 1188 chunks of 8192. The last chunk starts at 1187*8192 = 9723904.
const int bitstreamSize = 9730652;

// Everything the process writes to standard output between construction and text(); the core
// library's debug lines name every timeout it sets.
class StdoutCapture {
public:
    // Both the C++ and C buffers are flushed first, so earlier output stays on the terminal.
    // Standard output's descriptor is saved, the file is opened over it with dup2, and the FILE is
    // closed, because descriptor 1 now holds its own reference.
    explicit StdoutCapture(const QString& file) : path(file.toStdString())
    {
        std::cout.flush();
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        std::FILE* target = std::fopen(path.c_str(), "w");
        ::dup2(::fileno(target), STDOUT_FILENO);
        std::fclose(target);
    }
    // Restores standard output even when text() was never called.
    ~StdoutCapture() { restore(); }

    // Restoring first flushes the buffers into the file before it is read back.
    QString text()
    {
        restore();
        std::ifstream in(path);
        return QString::fromStdString(std::string(std::istreambuf_iterator<char>(in), {}));
    }

private:
    // Setting saved to -1 makes repeat calls, from text() and then the destructor, do nothing.
    void restore()
    {
        if (saved < 0)
            return;
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        saved = -1;
    }

    std::string path;
    int saved = -1;
};

// The timeouts the core library was given, in order.
QList<int> timeoutsSet(const QString& log)
{
    QList<int> timeouts;
    // Matches lines such as "Set timeout to 3000 ms." and captures 3000.
    QRegularExpression line(QStringLiteral("Set timeout to ([0-9]+) ms\\."));
    for (auto match = line.globalMatch(log); match.hasNext();)
        timeouts << match.next().captured(1).toInt();
    return timeouts;
}

// A linear congruential sequence seeded per design. Each byte is the state shifted right by 23 and
// truncated to char, so different seeds give different contents.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    uint32_t state = 0x12345678u + static_cast<uint32_t>(seed);
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

// The signals of a sector erase: a range of 0..149, one progress per sector for 150 sectors, then
// the completion task.
QStringList eraseSignals()
{
    QStringList expected{"task Erase flash ...", "range 0 149"};
    for (int i = 0; i < 150; ++i)
        expected << QStringLiteral("progress %1").arg(i);
    expected << "task Complete process ...";
    return expected;
}

// Progress goes out for each 8192-byte offset once while writing and again while verifying, with
// the verify task between the two passes. For 4*8192 the list runs task, range, progress 0, 8192,
// 16384, 24576, verify task, then the offsets again. For size 0 only the tasks and "range 0 0"
// remain.
QStringList writeSignals(int size)
{
    QStringList expected{"task Write flash ...", QStringLiteral("range 0 %1").arg(size)};
    for (const char* pass : {"task Verify flash ...", ""}) {
        for (int offset = 0; offset < size; offset += 8192)
            expected << QStringLiteral("progress %1").arg(offset);
        if (*pass != '\0')
            expected << pass;
    }
    return expected;
}

}  // namespace

class FlashWorkerTest : public QObject {
    Q_OBJECT

private:
    struct Run {
        QStringList signalsSeen;
        QList<int> timeouts;
    };

    // Starts the worker, waits for its thread to end and collects its signals as they reach this
    // thread, queued, and the timeouts it set.
    Run run(FlashDeleter& worker)
    {
        // The receiver is this object in the test thread, so the worker's signals arrive queued
        // and are delivered by sendPostedEvents below.
        Run seen;
        QStringList& out = seen.signalsSeen;
        connect(&worker, &FlashDeleter::progressRange, this,
                [&out](int minimum, int maximum) { out << QStringLiteral("range %1 %2").arg(minimum).arg(maximum); });
        connect(&worker, &FlashDeleter::task, this, [&out](QString text) { out << "task " + text; });
        connect(&worker, &FlashDeleter::result, this, [&out](QString text) { out << "result " + text; });
        connect(&worker, &FlashDeleter::progress, this, [&out](int value) { out << QStringLiteral("progress %1").arg(value); });
        connect(&worker, &FlashDeleter::error, this, [&out](QString text) { out << "error " + text; });
        StdoutCapture capture(folder.filePath("stdout.txt"));
        // Debug level makes the library print each timeout it sets; level 2 is restored once the
        // run ends.
        orvex::setLogLevel(3);  // debug lines, among them each timeout set
        QSignalSpy finished(&worker, &QThread::finished);
        worker.start(QThread::InheritPriority);
        // QSignalSpy::wait waits for a new emission, so it is skipped when the thread has already
        // finished. The lambda gives QVERIFY a void function to return from.
        if (!worker.isFinished())
            [&] { QVERIFY(finished.wait(120000)); }();
        // Joins the thread, even after the spy has seen finished.
        worker.wait();
        orvex::setLogLevel(2);
        // Delivers the queued signals before they are returned.
        QCoreApplication::sendPostedEvents();
        seen.timeouts = timeoutsSet(capture.text());
        return seen;
    }

    QString writeFile(const QString& name, const QByteArray& content)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(content);
        return path;
    }

    std::optional<simhost::testing::SimHost> host;
    std::shared_ptr<orvex::Device> device;
    FlashInfo info;
    QTemporaryDir folder;

private slots:
    // One board is opened, and its loader design is programmed once for all tests. Every test
    // expects the board to run the flash loader.
    void initTestCase()
    {
        QVERIFY(folder.isValid());
        QVERIFY(QDir::setCurrent(folder.path()));  // "rdata.bin" lands here
        host.emplace();
        orvex::init();
        const auto entries = orvex::enumerate(0x2A9D, 0x7E41);
        QCOMPARE(entries.size(), std::size_t{1});
        device = entries[0].openShared(true);
        info = flashInfo(device);
        QCOMPARE(info.loaderDesign, QStringLiteral(":/designs/VKA12"));
        const QByteArray loader = info.loadLoaderDesign();
        device->programFpgaFromMemory(loader.constData(), loader.size(), false);
        QVERIFY(host->control("list").find("flash-loader") != std::string::npos);
    }

    void cleanupTestCase()
    {
        device.reset();
        orvex::cleanup();
        host.reset();
    }

    // A fault set by one data row would otherwise hit the next test.
    void init() { host->control("clear-faults"); }

    void eraseClearsTheSectorsOfTheTableOnly()
    {
        const QByteArray zeros(16, '\0');
        // Zeros are placed at the start, just below 0x960000 and at 0x960000. The erase must clear
        // the first two and leave the third, which lies past the erased area.
        for (uint32_t at : {0u, 0x95FFF0u, 0x960000u})
            device->writeBlock(flashBase + at, zeros.constData(), zeros.size(), 0);

        FlashDeleter worker(nullptr, device, info);
        const Run seen = run(worker);

        QCOMPARE(seen.signalsSeen, eraseSignals() << "result Flash erased." << "task ");
        QCOMPARE(seen.timeouts, (QList<int>{3000, 30000, 1000}));
        QCOMPARE(flashBytes(*host, 0, 0x960000), QByteArray(0x960000, '\xFF'));
        QCOMPARE(flashBytes(*host, 0x960000, 16), zeros);
    }

    void eraseThenWriteOfAFullDesign()
    {
        device->writeBlock(flashBase, "\0\0\0\0", 4, 0);  // something for the erase to clear
        const QByteArray design = pattern(bitstreamSize, 1);
        FlashWriter worker(nullptr, device, info, writeFile("full.bin", design), true);
        const Run seen = run(worker);

        QCOMPARE(seen.signalsSeen, eraseSignals() + writeSignals(bitstreamSize) << "result Flash written."
                                                                                  << "task ");
        // 150 erase steps plus 1188 chunks for the write and 1188 for the verify.
        QCOMPARE(seen.signalsSeen.filter(QRegularExpression("^progress ")).size(), 150 + 2 * 1188);
        // The last chunk's offset appears once in the write pass and once in the verify pass.
        QCOMPARE(seen.signalsSeen.filter("progress 9723904").size(), 2);
        QCOMPARE(seen.timeouts, (QList<int>{3000, 30000, 1000, 3000, 1000}));
        QVERIFY(flashBytes(*host, 0, bitstreamSize) == design);
    }

    void writeWithoutEraseOntoOtherDataFails()
    {
        // 3*8192+5 bytes, so four chunks, the last holding 5 bytes.
        const QByteArray first = pattern(3 * 8192 + 5, 2);
        const QByteArray second = pattern(first.size(), 3);
        // Removed so that the dump read below comes from this run.
        QFile::remove("rdata.bin");
        {
            // The erase and first write run in their own scope, so their workers are gone before
            // the next one starts.
            FlashDeleter eraser(nullptr, device, info);
            QCOMPARE(run(eraser).signalsSeen.last(), QStringLiteral("task "));
            FlashWriter writer(nullptr, device, info, writeFile("first.bin", first), false);
            const QStringList written = run(writer).signalsSeen;
            QCOMPARE(written.mid(written.size() - 2), (QStringList{"result Flash written.", "task "}));
        }
        FlashWriter worker(nullptr, device, info, writeFile("second.bin", second), false);
        const Run seen = run(worker);

        QCOMPARE(seen.signalsSeen, writeSignals(second.size())
                                       << "error Written data not consistent with data read back from flash."
                                       << "task ");
        // A single timeout is set before the mismatch ends the run.
        QCOMPARE(seen.timeouts, QList<int>{3000});
        // Programming only clears bits: the flash holds both designs ANDed, and so does the dump.
        QByteArray both = first;
        // Byte by byte, first AND second, what the flash holds after the second write.
        for (int i = 0; i < both.size(); ++i)
            both[i] = static_cast<char>(first[i] & second[i]);
        QFile dump("rdata.bin");
        QVERIFY(dump.open(QIODevice::ReadOnly));
        QCOMPARE(dump.readAll(), both);
    }

    void emptyDesignWritesNothing()
    {
        FlashWriter worker(nullptr, device, info, writeFile("empty.bin", {}), false);
        const Run seen = run(worker);
        QCOMPARE(seen.signalsSeen, (QStringList{"task Write flash ...", "range 0 0", "task Verify flash ...",
                                                "result Flash written.", "task "}));
        QCOMPARE(seen.timeouts, (QList<int>{3000, 1000}));
    }

    // Refused before the board is touched, also when an erase was asked for.
    void refusedDesigns_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("error");
        // A size of -1 marks a path that is never written.
        QTest::newRow("missing file") << -1 << "Can't open file.";
        QTest::newRow("longer than the erased area")
            << 9830401 << "Design too large for the flash: 9830401 bytes, at most 9830400 bytes fit.";
    }

    void refusedDesigns()
    {
        QFETCH(int, size);
        QFETCH(QString, error);
        const QString path = size < 0 ? folder.filePath("missing.bin") : writeFile("large.bin", QByteArray(size, 'x'));
        // The first 64 KiB are kept to show that the refused run touched nothing.
        const QByteArray before = flashBytes(*host, 0, 0x10000);
        FlashWriter worker(nullptr, device, info, path, true);
        const Run seen = run(worker);
        QCOMPARE(seen.signalsSeen, (QStringList{"error " + error, "task "}));
        // No timeout is set at all, so the board was never addressed.
        QCOMPARE(seen.timeouts, QList<int>{});
        QVERIFY(flashBytes(*host, 0, 0x10000) == before);
    }

    // Each step that fails leaves the timeout it set; the error carries the library's text.
    void failingTransfers_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("chipErase");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("signalsBefore");
        QTest::addColumn<QList<int>>("timeouts");

        const QStringList erase = eraseSignals();
        // The signals stop after the task, the range and progress 0..9, which is 12 entries.
        QTest::newRow("sector command")
            << false << false << "fault WritePipe skip=10 error=31" << QStringList(erase.mid(0, 12)) << QList<int>{3000};
        // The sector commands all get through, and the completion read fails afterwards.
        QTest::newRow("completion read of a sector erase")
            << false << false << "fault ReadPipe error=121" << erase << QList<int>{3000, 30000};
        // A sector size of 0 takes the chip-erase path, which reports a range of 0..0.
        QTest::newRow("chip erase")
            << false << true << "fault ReadPipe error=121" << QStringList{"task Erase flash ...", "range 0 0"}
            << QList<int>{120000};
        QTest::newRow("write") << true << false << "fault WritePipe skip=2 error=31"
                               << QStringList(writeSignals(4 * 8192).mid(0, 4)) << QList<int>{3000};
        QTest::newRow("read-back") << true << false << "fault ReadPipe skip=1 error=31"
                                   << QStringList(writeSignals(4 * 8192).mid(0, 8)) << QList<int>{3000};
    }

    void failingTransfers()
    {
        QFETCH(bool, write);
        QFETCH(bool, chipErase);
        QFETCH(QString, fault);
        QFETCH(QStringList, signalsBefore);
        QFETCH(QList<int>, timeouts);

        // A copy of info, so that changing the layout leaves the shared info untouched.
        FlashInfo layout = info;
        if (chipErase) {
            layout.sectorSize = 0;
            layout.chipEraseRegister = flashBase + 0xF00000;  // the loader takes it as a flash write
        }
        // FlashWriter is held through the FlashDeleter type that run() takes.
        std::unique_ptr<FlashDeleter> worker =
            write ? std::make_unique<FlashWriter>(nullptr, device, layout, writeFile("w.bin", pattern(4 * 8192, 4)), false)
                  : std::make_unique<FlashDeleter>(nullptr, device, layout);
        // The fault is set only after the design file is written, just before the run.
        host->control(fault.toStdString());
        const Run seen = run(*worker);

        QCOMPARE(seen.signalsSeen.mid(0, signalsBefore.size()), signalsBefore);
        // After the expected signals come exactly the error and the trailing empty task.
        QCOMPARE(seen.signalsSeen.size(), signalsBefore.size() + 2);
        // The error text must end with a bracketed source file and line number.
        QVERIFY2(seen.signalsSeen.at(signalsBefore.size()).contains(QRegularExpression(R"(^error .+\[.*\.cpp:[0-9]+\])")),
                 qPrintable(seen.signalsSeen.at(signalsBefore.size())));
        QCOMPARE(seen.signalsSeen.last(), QStringLiteral("task "));
        QCOMPARE(seen.timeouts, timeouts);
    }

    void chipEraseWaitsOnARegisterRead()
    {
        FlashInfo layout = info;
        layout.sectorSize = 0;
        layout.chipEraseRegister = flashBase + 0xF00000;
        FlashDeleter worker(nullptr, device, layout);
        const Run seen = run(worker);
        QCOMPARE(seen.signalsSeen,
                 (QStringList{"task Erase flash ...", "range 0 0", "result Flash erased.", "task "}));
        QCOMPARE(seen.timeouts, (QList<int>{120000, 1000}));
        // The chip-erase register, written as flash, reads back as four zero bytes at offset
        // 0xF00000.
        QCOMPARE(flashBytes(*host, 0xF00000, 4), QByteArray(4, '\0'));
    }

    void otherBoardsGetTheFallback()
    {
        // A second board with another product id. It is detached at the end, so later tests still
        // find a single board.
        host->control("attach 2a9d:7e42,serial=OTHER");
        const auto entries = orvex::enumerate(0x2A9D, 0x7E42);
        QCOMPARE(entries.size(), std::size_t{1});
        const FlashInfo other = flashInfo(entries[0].openShared(true));
        QVERIFY(other.loaderDesign.isEmpty());
        host->control("detach OTHER");
    }
};

QTEST_GUILESS_MAIN(FlashWorkerTest)
#include "FlashWorkerTest.moc"
