// The writer of standard output and standard error: a reader that stops reading costs lines,
// counted, never the caller's thread; lines arrive whole and in order once it reads again; a
// closed pipe is told once.

#include <OutputWriter.h>

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using HostKit::OutputWriter;

namespace {

// A pipe whose ends close with it.
struct Pipe
{
    int read = -1;
    int write = -1;
    Pipe() { QVERIFY(::pipe2(&read, O_CLOEXEC) == 0); }
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
    // Fills the pipe as a reader that stopped long ago leaves it; the number of bytes.
    qsizetype fill() const
    {
        const int flags = ::fcntl(write, F_GETFL);
        ::fcntl(write, F_SETFL, flags | O_NONBLOCK);
        const QByteArray filler(4096, 'f');
        qsizetype written = 0;
        ssize_t n;
        while ((n = ::write(write, filler.constData(), size_t(filler.size()))) > 0)
            written += n;
        ::fcntl(write, F_SETFL, flags);
        return written;
    }
    void closeRead()
    {
        ::close(read);
        read = -1;
    }
    // Everything the pipe holds now.
    QByteArray drain() const
    {
        const int flags = ::fcntl(read, F_GETFL);
        ::fcntl(read, F_SETFL, flags | O_NONBLOCK);
        QByteArray all;
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0)
            all.append(chunk, int(n));
        ::fcntl(read, F_SETFL, flags);
        return all;
    }
};

QByteArray numberedLine(int n)
{
    // 100 bytes, the number first.
    QByteArray line = QByteArray::number(n).rightJustified(8, '0') + ' ';
    return line.leftJustified(99, 'x') + '\n';
}

} // namespace

class TstOutputWriter : public QObject
{
    Q_OBJECT

private slots:
    void stalledReaderCostsCountedLines_data();
    void stalledReaderCostsCountedLines();
    void closedPipeIsToldOnce();
};

void TstOutputWriter::stalledReaderCostsCountedLines_data()
{
    QTest::addColumn<bool>("nonBlocking");
    // A descriptor stays as it is given; one that another process made non-blocking must not
    // lose what EAGAIN refused.
    QTest::newRow("blocking descriptor") << false;
    QTest::newRow("non-blocking descriptor") << true;
}

void TstOutputWriter::stalledReaderCostsCountedLines()
{
    QFETCH(bool, nonBlocking);
    Pipe pipe;
    if (nonBlocking)
        QCOMPARE(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    const qsizetype filled = pipe.fill();
    const int lines = 3000; // 300 kB: far more than the buffer holds
    int queued = 0;
    int dropped = 0;
    {
        OutputWriter writer(pipe.write, 4096);
        // Nobody reads: with a blocking write this loop would hang at the pipe's capacity.
        for (int i = 0; i < lines; ++i) {
            switch (writer.write(numberedLine(i))) {
            case OutputWriter::Result::Queued:
                ++queued;
                break;
            case OutputWriter::Result::Dropped:
                ++dropped;
                break;
            case OutputWriter::Result::Failed:
                QFAIL("a stalled reader is not a failure");
            }
        }
        QCOMPARE(queued + dropped, lines);
        // The whole capacity is used before lines are dropped.
        QCOMPARE(queued, 4096 / 100);
        QCOMPARE(writer.droppedLines(), qint64(dropped));
        QCOMPARE(writer.droppedBytes(), qint64(dropped) * 100);
        // Still stalled: a bounded wait gives up.
        QVERIFY(!writer.flush(10000, 100));

        // The reader reads again: what was taken arrives, whole lines in the order written.
        QByteArray received;
        QVERIFY(QTest::qWaitFor(
            [&] {
                received += pipe.drain();
                return received.size() == filled + qsizetype(queued) * 100;
            },
            10000));
        QVERIFY(writer.flush(10000, 1000));
        QCOMPARE(writer.pending(), qsizetype(0));
        received.remove(0, filled);
        int previous = -1;
        for (qsizetype at = 0; at < received.size(); at += 100) {
            const QByteArray line = received.mid(at, 100);
            QCOMPARE(line.size(), 100);
            QVERIFY2(line.endsWith('\n') && line.count('\n') == 1, line.constData());
            const int number = line.left(8).toInt();
            QVERIFY2(number > previous, line.constData());
            previous = number;
        }
        // The lines that fitted are the first ones.
        QCOMPARE(received.left(100), numberedLine(0));
        QCOMPARE(received.right(100), numberedLine(queued - 1));
        // Room again: lines are taken again.
        QCOMPARE(writer.write(numberedLine(lines)), OutputWriter::Result::Queued);
        QVERIFY(writer.flush(10000, 1000));
        QCOMPARE(pipe.drain(), numberedLine(lines));
    }
}

void TstOutputWriter::closedPipeIsToldOnce()
{
    Pipe pipe;
    pipe.closeRead();
    OutputWriter writer(pipe.write);
    QAtomicInt told;
    QAtomicInt error;
    writer.setFailureHandler([&](int e) {
        error.storeRelease(e);
        told.fetchAndAddOrdered(1);
    });
    // The write that finds the pipe closed fails on the writer's thread, without a SIGPIPE that
    // would end this process.
    QCOMPARE(writer.write("first\n"), OutputWriter::Result::Queued);
    QTRY_COMPARE(told.loadAcquire(), 1);
    QCOMPARE(error.loadAcquire(), EPIPE);
    QCOMPARE(writer.error(), EPIPE);
    QCOMPARE(writer.write("second\n"), OutputWriter::Result::Failed);
    QVERIFY(!writer.flush(1000, 1000));
    QCOMPARE(told.loadAcquire(), 1);
}

QTEST_GUILESS_MAIN(TstOutputWriter)
#include "tst_outputwriter.moc"
