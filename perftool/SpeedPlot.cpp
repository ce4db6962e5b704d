#include "SpeedPlot.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr double mebibyte = 1048576.0;
constexpr int32_t initialWarmup = 10;
constexpr std::size_t scaleHistoryLength = 20;
// The grid's coarse steps come in above the upper bound and go only below the lower one, so a
// top near the switch does not make the grid flicker.
constexpr double bigScaleOn = 105000000.0;
constexpr double bigScaleOff = 95000000.0;
// The same again a decade higher: at some GB/s the 100 MiB/s labels would pile up.
constexpr double hugeScaleOn = 1050000000.0;
constexpr double hugeScaleOff = 950000000.0;

// A coarse step in use: on above its upper bound, off below its lower one.
void switchStep(bool& coarse, double top, double on, double off)
{
    if (coarse && top < off)
        coarse = false;
    if (!coarse && top > on)
        coarse = true;
}

QBrush backgroundGradient()
{
    QLinearGradient gradient(0, 0, 0, 150);
    gradient.setColorAt(0, QColor(128, 128, 128));
    gradient.setColorAt(1, QColor(192, 192, 192));
    return QBrush(gradient);
}

}  // namespace

SpeedPlot::SpeedPlot()
    : curvePen(QBrush(Qt::black), 1),
      minorGridPen(QBrush(QColor(0, 0, 0, 80)), 1),
      majorGridPen(QBrush(QColor(64, 64, 64)), 2),
      textPen(QBrush(QColor(240, 240, 240)), 1),
      background(backgroundGradient()),
      curveBrush(QColor(26, 103, 169)),
      font(QStringLiteral("Serif"), 8)
{
}

void SpeedPlot::addSample(double sample)
{
    if (--warmup >= 0)
        return;
    samples.push_front(sample);
    if (samples.size() > static_cast<std::size_t>(points) * static_cast<std::size_t>(trimChunk))
        samples.erase(samples.end() - trimChunk, samples.end());
}

void SpeedPlot::reset()
{
    samples.clear();
    scaleHistory.clear();
    bigScale = false;
    hugeScale = false;
    warmup = initialWarmup;
}

std::vector<double> SpeedPlot::plotted() const
{
    const std::size_t count = samples.size();
    const std::size_t step = static_cast<std::size_t>(resolution);
    std::vector<double> values;
    if (count <= 2 * step)
        return values;
    // Starting from the history's length keeps the choice among older samples fixed while new
    // ones arrive and old ones are trimmed, so the curve scrolls instead of jittering.
    values.reserve(static_cast<std::size_t>(points));
    for (std::size_t i = count % step; i < count && values.size() < static_cast<std::size_t>(points); i += step)
        values.push_back(samples[i]);
    values.resize(static_cast<std::size_t>(points), 0.0);
    std::reverse(values.begin(), values.end());
    return values;
}

QString SpeedPlot::rangeText(double min, double max) const
{
    return QStringLiteral("Min: %1, Max: %2, Delta: %3 MB/s")
        .arg(locale.toString(min / mebibyte, 'f', 2), locale.toString(max / mebibyte, 'f', 2),
             locale.toString((max - min) / mebibyte, 'f', 2));
}

void SpeedPlot::paint(QPainter* painter, QPaintEvent* event)
{
    const QRect area = event->rect();
    const int width = area.width();
    const int height = area.height();

    painter->setFont(font);
    painter->setRenderHint(QPainter::Antialiasing, true);
    const QBrush keptBrush = painter->brush();
    painter->fillRect(area, background);

    const std::vector<double> values = plotted();
    if (!values.empty()) {
        painter->setPen(curvePen);
        painter->setBrush(curveBrush);
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        const double min = *low;
        const double max = *high;
        const double top = max * 1.1;
        const double s = height / top;
        if (!std::isinf(s)) {
            scaleHistory.push_back(s);
            if (scaleHistory.size() > scaleHistoryLength)
                scaleHistory.pop_front();
            const double scale = std::accumulate(scaleHistory.begin(), scaleHistory.end(), 0.0) /
                                 static_cast<double>(scaleHistory.size());

            // Spread over one step fewer than the values: the newest lies one step past the
            // right edge, so it slides in rather than jumping in.
            const double dx = static_cast<double>(width) / (points - 2);
            QPolygonF curve;
            curve.reserve(points + 2);
            for (int j = 0; j < points; ++j)
                curve << QPointF(j * dx, height - values[static_cast<std::size_t>(j)] * scale);
            curve << QPointF((points - 1) * dx, height) << QPointF(0, height);
            painter->drawPolygon(curve, Qt::OddEvenFill);

            drawGrid(painter, width, height, top, scale);
            painter->setPen(textPen);
            painter->drawText(QRect(0, 0, width, 20), Qt::AlignCenter, rangeText(min, max));
        }
    }

    painter->setBrush(keptBrush);
    painter->drawRect(area.x(), area.y(), area.width(), area.height());
}

void SpeedPlot::drawGrid(QPainter* painter, int width, int height, double top, double scale)
{
    painter->setRenderHint(QPainter::Antialiasing, false);
    switchStep(bigScale, top, bigScaleOn, bigScaleOff);
    switchStep(hugeScale, top, hugeScaleOn, hugeScaleOff);
    const double decade = hugeScale ? 100.0 : bigScale ? 10.0 : 1.0;
    const double minor = 2.5 * decade * mebibyte;
    const double major = 10.0 * decade * mebibyte;
    // Under two labelled major lines the coarsest grid may have no label, or only one cut off at
    // the top edge: its minor lines carry labels then.
    const bool labelMinor = hugeScale && top <= 2 * major;
    auto label = [&](double v) {
        painter->setPen(textPen);
        painter->drawText(QPointF(5.0, std::trunc(height - v * scale - 2.0)),
                          QStringLiteral("%1 MB/s").arg(locale.toString(v / mebibyte, 'f', 2)));
    };

    painter->setPen(minorGridPen);
    for (double v = 0; v < top; v += minor) {
        if (labelMinor && std::fmod(v, major) != 0.0) {
            label(v);
            painter->setPen(minorGridPen);
        }
        const int y = static_cast<int>(height - v * scale);
        painter->drawLine(0, y, width, y);
    }
    for (double v = 0; v < top; v += major) {
        if (v > 0)
            label(v);
        painter->setPen(majorGridPen);
        const int y = static_cast<int>(height - v * scale);
        painter->drawLine(0, y, width, y);
    }
    painter->setRenderHint(QPainter::Antialiasing, true);
}

Widget::Widget(SpeedPlot* plot, QWidget* parent) : QWidget(parent), plot(plot) {}

void Widget::animate()
{
    repaint();
}

void Widget::paintEvent(QPaintEvent* event)
{
    QPainter painter;
    painter.begin(this);
    plot->paint(&painter, event);
    painter.end();
}
