// The speed plot: which samples it keeps and chooses, and what a paint leaves in an image.
#include "SpeedPlot.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QtTest>

#include <numeric>

Q_DECLARE_METATYPE(std::vector<double>)

namespace {

constexpr int width = 883;
constexpr int height = 682;
constexpr double mib = 1048576.0;
const QColor curveFill(26, 103, 169);
const QColor majorLine(64, 64, 64);

// Samples that survive the warm-up, oldest first.
void feed(SpeedPlot& plot, const std::vector<double>& values)
{
    while (plot.warmup > 0)
        plot.addSample(-1.0);  // dropped
    for (double v : values)
        plot.addSample(v);
}

std::vector<double> counting(std::size_t n, double from = 1.0)
{
    std::vector<double> values(n);
    std::iota(values.begin(), values.end(), from);
    return values;
}

// Paints the plot into a fresh image whose painter already has a pen of its own (red), standing
// for the widget painter's initial pen.
QImage paint(SpeedPlot& plot, int imageHeight = height)
{
    QImage image(width, imageHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 1));
    QPaintEvent event(QRect(0, 0, width, imageHeight));
    plot.paint(&painter, &event);
    return image;
}

// Whether any pixel of the area is as bright as the text pen's.
bool brightIn(const QImage& image, QRect area)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y).lightness() > 220)
                return true;
    return false;
}

// Rows from firstRow down that have a label's bright text in the left margin.
QVector<int> labelRows(const QImage& image, int firstRow)
{
    QVector<int> rows;
    for (int y = firstRow; y < image.height(); ++y)
        if (brightIn(image, QRect(5, y, 85, 1)))
            rows << y;
    return rows;
}

// The frame's left edge beside the gradient background at the same height, above the curve and
// below the top line's text.
enum class Frame { Red, Dark, Light };
Frame frameAt(const QImage& image)
{
    const QColor edge = image.pixelColor(0, 40);
    const QColor inside = image.pixelColor(width / 2, 40);
    if (edge.red() > edge.green() + 40)
        return Frame::Red;
    return edge.lightness() < inside.lightness() ? Frame::Dark : Frame::Light;
}

}  // namespace

class PlotTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { QLocale::setDefault(QLocale::c()); }

    void warmUpDropsTheFirstTenSamplesAfterConstructionAndReset()
    {
        SpeedPlot plot;
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 10; ++i)
                plot.addSample(100.0 + i);
            QVERIFY(plot.samples.empty());
            plot.addSample(42.0);
            QCOMPARE(plot.samples.size(), std::size_t{1});
            QCOMPARE(plot.samples.front(), 42.0);
            plot.bigScale = true;
            plot.hugeScale = true;
            plot.scaleHistory.push_back(1.0);
            plot.resolution = 16;
            plot.reset();
            QVERIFY(plot.samples.empty());
            QVERIFY(plot.scaleHistory.empty());
            QVERIFY(!plot.bigScale);
            QVERIFY(!plot.hugeScale);
            QCOMPARE(plot.resolution, 16);  // left as the user chose it
            plot.resolution = 1;
        }
    }

    void historyIsTrimmedBy64OldestSamples()
    {
        SpeedPlot plot;
        feed(plot, counting(6400));
        QCOMPARE(plot.samples.size(), std::size_t{6400});
        plot.addSample(6401.0);
        QCOMPARE(plot.samples.size(), std::size_t{6337});
        QCOMPARE(plot.samples.front(), 6401.0);
        QCOMPARE(plot.samples.back(), 65.0);  // 1 to 64 are gone
    }

    void chosenSamples_data()
    {
        QTest::addColumn<int>("resolution");
        QTest::addColumn<int>("count");
        QTest::addColumn<std::vector<double>>("tail");  // the rightmost plotted values
        QTest::addColumn<int>("fillers");

        // Samples are 1, 2, 3, ... in the order they came; the newest is plotted rightmost.
        QTest::newRow("x1, two samples: nothing") << 1 << 2 << std::vector<double>{} << 100;
        QTest::newRow("x1, three samples") << 1 << 3 << std::vector<double>{1, 2, 3} << 97;
        QTest::newRow("x1, more than fit") << 1 << 150 << std::vector<double>{149, 150} << 0;
        QTest::newRow("x4, eight samples: nothing") << 4 << 8 << std::vector<double>{} << 100;
        QTest::newRow("x4, nine samples") << 4 << 9 << std::vector<double>{4, 8} << 98;
        QTest::newRow("x4, thirteen samples") << 4 << 13 << std::vector<double>{4, 8, 12} << 97;
        QTest::newRow("x16") << 16 << 40 << std::vector<double>{16, 32} << 98;
        QTest::newRow("x64, full history of 6400") << 64 << 6400 << std::vector<double>{6336, 6400} << 0;
    }

    void chosenSamples()
    {
        QFETCH(int, resolution);
        QFETCH(int, count);
        QFETCH(std::vector<double>, tail);
        QFETCH(int, fillers);
        SpeedPlot plot;
        plot.resolution = resolution;
        feed(plot, counting(static_cast<std::size_t>(count)));
        const std::vector<double> values = plot.plotted();
        if (tail.empty()) {
            QVERIFY(values.empty());
            return;
        }
        QCOMPARE(values.size(), std::size_t{100});
        QVERIFY(std::equal(tail.rbegin(), tail.rend(), values.rbegin()));
        QCOMPARE(std::count(values.begin(), values.end(), 0.0), static_cast<long>(fillers));
        QVERIFY(std::all_of(values.begin(), values.begin() + fillers, [](double v) { return v == 0.0; }));
        // Evenly spaced from the oldest end: the choice only moves on, it never shifts.
        for (std::size_t i = static_cast<std::size_t>(fillers); i < values.size(); ++i)
            QCOMPARE(std::fmod(values[i], resolution), 0.0);
    }

    void newSamplesAndTrimsKeepTheShownValues()
    {
        SpeedPlot plot;
        plot.resolution = 64;
        feed(plot, counting(6400));
        const auto before = plot.plotted();
        plot.addSample(6401.0);  // trims to 6337: one value fewer, a filler on the left
        const auto after = plot.plotted();
        QCOMPARE(after.front(), 0.0);
        QVERIFY(std::equal(before.begin() + 1, before.end(), after.begin() + 1));
        QCOMPARE(plot.rangeText(*std::min_element(after.begin(), after.end()), 1.0).left(10),
                 QStringLiteral("Min: 0.00,"));
        for (double v = 6402.0; v <= 6464.0; ++v)
            plot.addSample(v);
        // 64 new samples: one step to the left, with the newest value coming in on the right.
        QCOMPARE(plot.plotted().back(), 6464.0);
        QVERIFY(std::equal(after.begin() + 2, after.end(), plot.plotted().begin() + 1));
    }

    void switchingResolutionLosesNoSamples()
    {
        SpeedPlot plot;
        feed(plot, counting(1000));
        paint(plot);
        plot.resolution = 64;
        QCOMPARE(plot.samples.size(), std::size_t{1000});
        QCOMPARE(plot.plotted().back(), 960.0);
        plot.resolution = 1;
        QCOMPARE(plot.plotted().back(), 1000.0);
    }

    void rangeTextInTheLocale_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("text");
        QTest::newRow("point") << "C" << "Min: 1.00, Max: 3.00, Delta: 2.00 MB/s";
        QTest::newRow("comma") << "de_DE" << "Min: 1,00, Max: 3,00, Delta: 2,00 MB/s";
    }

    void rangeTextInTheLocale()
    {
        QFETCH(QString, locale);
        QFETCH(QString, text);
        QLocale::setDefault(QLocale(locale));
        SpeedPlot plot;  // takes the default locale when made
        QCOMPARE(plot.rangeText(1 * mib, 3 * mib), text);
    }

    void framePenFollowsHowFarThePaintGot()
    {
        SpeedPlot plot;
        feed(plot, {5 * mib, 6 * mib});
        QCOMPARE(frameAt(paint(plot)), Frame::Red);  // too few samples: the painter's own pen
        QVERIFY(plot.scaleHistory.empty());

        SpeedPlot zeros;
        feed(zeros, std::vector<double>(150, 0.0));
        zeros.scaleHistory = {0.5};
        const QImage image = paint(zeros);
        QCOMPARE(frameAt(image), Frame::Dark);  // the curve's black pen, but no curve
        QCOMPARE(zeros.scaleHistory, std::deque<double>{0.5});
        QCOMPARE(image.pixelColor(width / 2, height - 5), QColor(192, 192, 192));

        SpeedPlot full;
        feed(full, std::vector<double>(150, 5 * mib));
        QCOMPARE(frameAt(paint(full)), Frame::Light);  // the text pen
        QCOMPARE(full.scaleHistory.size(), std::size_t{1});
        QCOMPARE(full.scaleHistory.front(), height / (5 * mib * 1.1));
    }

    void gridLinesAndLabelAtTenMebibytes()
    {
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, 10 * mib));
        const QImage image = paint(plot);
        const double scale = height / (11 * mib);
        const int x = width / 2;
        auto row = [&](double v) { return static_cast<int>(height - v * scale); };

        for (double v : {2.5, 5.0, 7.5})
            QVERIFY2(image.pixelColor(x, row(v * mib)) != curveFill, qPrintable(QString::number(v)));
        QCOMPARE(image.pixelColor(x, row(10 * mib)), majorLine);  // over the curve's top
        // Between the lines the curve's fill shows; no line at 12.5 (above top).
        QCOMPARE(image.pixelColor(x, (row(5 * mib) + row(7.5 * mib)) / 2), curveFill);
        QCOMPARE(image.pixelColor(x, row(11 * mib) + 2), image.pixelColor(x + 10, row(11 * mib) + 2));

        // One label, just above the 10 MB/s line at the left; none above the bottom line.
        QVERIFY(brightIn(image, QRect(5, row(10 * mib) - 12, 70, 10)));
        QVERIFY(!brightIn(image, QRect(5, height - 14, 70, 10)));
        // The top line carries the min/max text.
        QVERIFY(brightIn(image, QRect(width / 2 - 100, 4, 200, 12)));
    }

    void gridScaleSwitchesWithHysteresis()
    {
        struct Step {
            double top;
            bool big;
            bool huge;
        };
        // One run of paints: each switch comes above its upper bound and goes below its lower one.
        const Step steps[] = {{104e6, false, false}, {106e6, true, false},  {100e6, true, false},
                              {96e6, true, false},   {94e6, false, false},  {100e6, false, false},
                              {1.04e9, true, false}, {1.06e9, true, true},  {1.0e9, true, true},
                              {0.96e9, true, true},  {0.94e9, true, false}, {1.0e9, true, false},
                              {3.5e9, true, true},   {50e6, false, false}};
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, 1.0));
        for (const auto& [top, big, huge] : steps) {
            std::fill(plot.samples.begin(), plot.samples.end(), top / 1.1);
            paint(plot);
            QVERIFY2(plot.bigScale == big && plot.hugeScale == huge, qPrintable(QString::number(top)));
        }
    }

    // Which rows carry a major line (with its label), a minor one, or none, per step size.
    void gridSteps_data()
    {
        QTest::addColumn<double>("max");            // MiB/s, every plotted value
        QTest::addColumn<QVector<double>>("major");  // MiB/s, all of them
        QTest::addColumn<QVector<double>>("minor");
        QTest::addColumn<QVector<double>>("none");
        QTest::newRow("fine: 10 MiB/s") << 80.0 << QVector<double>{10, 20, 30, 40, 50, 60, 70, 80} << QVector<double>{2.5, 45, 77.5}
                                        << QVector<double>{11, 51};
        QTest::newRow("coarse: 100 MiB/s") << 300.0 << QVector<double>{100, 200, 300}
                                           << QVector<double>{25, 150, 275} << QVector<double>{110, 210};
        QTest::newRow("coarsest: 1000 MiB/s") << 3500.0 << QVector<double>{1000, 2000, 3000}
                                              << QVector<double>{250, 1500, 3250} << QVector<double>{1100, 1900};
    }

    void gridSteps()
    {
        QFETCH(double, max);
        QFETCH(QVector<double>, major);
        QFETCH(QVector<double>, minor);
        QFETCH(QVector<double>, none);
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, max * mib));
        const QImage image = paint(plot);
        const double scale = height / (max * mib * 1.1);
        auto row = [&](double v) { return static_cast<int>(height - v * mib * scale); };
        const int x = width / 2;
        for (double v : major)
            QVERIFY2(image.pixelColor(x, row(v)) == majorLine, qPrintable(QString::number(v)));
        for (double v : minor) {
            const QColor seen = image.pixelColor(x, row(v));
            QVERIFY2(seen != majorLine && seen != curveFill, qPrintable(QString::number(v)));
        }
        for (double v : none)
            QVERIFY2(image.pixelColor(x, row(v)) == curveFill, qPrintable(QString::number(v)));
        // Each major line has its label just above it at the left, and nothing else lights up
        // the left margin: labels of finer steps would.
        const QVector<int> brightRows = labelRows(image, 20);
        auto labels = [&](int y, double v) { return y < row(v) && y > row(v) - 14; };
        for (int y : brightRows)
            QVERIFY2(std::any_of(major.begin(), major.end(), [&](double v) { return labels(y, v); }),
                     qPrintable(QString::number(y)));
        for (double v : major)
            QVERIFY2(std::any_of(brightRows.begin(), brightRows.end(), [&](int y) { return labels(y, v); }),
                     qPrintable(QString::number(v)));
    }

    // The plot as high as the main window gives it, where a label at the top edge is cut off.
    void coarsestGridShowsWholeLabels_data()
    {
        QTest::addColumn<double>("before");  // MiB/s of an earlier paint that chose the grid, 0 for none
        QTest::addColumn<double>("max");     // MiB/s, every plotted value
        QTest::addColumn<int>("labels");     // whole labels at least

        QTest::newRow("825 MiB/s, just above the switch back") << 3000.0 << 825.0 << 3;
        QTest::newRow("850 MiB/s after a faster run") << 3000.0 << 850.0 << 3;
        QTest::newRow("920 MiB/s, 1000 line at the top edge") << 0.0 << 920.0 << 3;
        QTest::newRow("950 MiB/s") << 0.0 << 950.0 << 3;
        QTest::newRow("1000 MiB/s") << 0.0 << 1000.0 << 4;
        QTest::newRow("1800 MiB/s, one major line") << 0.0 << 1800.0 << 7;
        QTest::newRow("1850 MiB/s, 2000 line at the top edge") << 0.0 << 1850.0 << 1;
        QTest::newRow("3000 MiB/s") << 0.0 << 3000.0 << 3;
    }

    void coarsestGridShowsWholeLabels()
    {
        QFETCH(double, before);
        QFETCH(double, max);
        QFETCH(int, labels);
        constexpr int plotHeight = 300;
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, before * mib));
        if (before > 0)
            paint(plot, plotHeight);
        std::fill(plot.samples.begin(), plot.samples.end(), max * mib);
        QImage image;
        for (int i = 0; i < 25; ++i)  // until the scale has settled
            image = paint(plot, plotHeight);
        QVERIFY(plot.hugeScale);

        // Rows with text in the left margin, grouped into one band per label (a glyph row may
        // lack a bright pixel). A band that starts on the top row is a label cut off there.
        const QVector<int> rows = labelRows(image, 0);
        int whole = 0;
        for (int i = 0; i < rows.size();) {
            int j = i;
            while (j + 1 < rows.size() && rows[j + 1] - rows[j] <= 2)
                ++j;
            if (rows[i] > 0 && rows[j] - rows[i] >= 5)
                ++whole;
            i = j + 1;
        }
        QVERIFY2(whole >= labels, qPrintable(QString::number(whole)));
    }

    void scaleIsTheMeanOfTheLastTwentyPaints()
    {
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, 1 * mib));
        for (int i = 0; i < 25; ++i)
            paint(plot);
        QCOMPARE(plot.scaleHistory.size(), std::size_t{20});
        std::fill(plot.samples.begin(), plot.samples.end(), 2 * mib);
        paint(plot);
        QCOMPARE(plot.scaleHistory.size(), std::size_t{20});
        QCOMPARE(plot.scaleHistory.back(), height / (2 * mib * 1.1));
        QCOMPARE(plot.scaleHistory.front(), height / (1 * mib * 1.1));
    }

    void widgetRepaintsAtOnceOnAnimate()
    {
        SpeedPlot plot;
        feed(plot, std::vector<double>(150, 1 * mib));
        Widget widget(&plot, nullptr);
        widget.resize(400, 300);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        const std::size_t before = plot.scaleHistory.size();
        widget.animate();
        QCOMPARE(plot.scaleHistory.size(), before + 1);
        QCOMPARE(plot.scaleHistory.back(), 300 / (1 * mib * 1.1));
    }
};

QTEST_MAIN(PlotTest)
#include "plot_test.moc"
