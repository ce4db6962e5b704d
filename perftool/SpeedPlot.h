// The scrolling throughput curve over a grid labelled in MB/s, and the widget that shows it.
#pragma once

#include <QBrush>
#include <QFont>
#include <QLocale>
#include <QPen>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <vector>

class QPaintEvent;
class QPainter;

// Plain state that the main window feeds and the widget paints; everything runs in the GUI thread.
class SpeedPlot {
public:
    SpeedPlot();

    // Samples in bytes per second; the first ones after construction or reset are dropped.
    void addSample(double sample);
    void reset();
    void paint(QPainter* painter, QPaintEvent* event);
    void drawGrid(QPainter* painter, int width, int height, double top, double scale);

    // The values the next paint draws from left to right, filler zeros first; empty when there
    // are too few samples to draw a curve.
    std::vector<double> plotted() const;
    // The line across the top, for the smallest and largest plotted value.
    QString rangeText(double min, double max) const;

    QLocale locale;
    QPen curvePen;
    QPen minorGridPen;
    QPen majorGridPen;
    QPen textPen;
    QBrush background;
    QBrush curveBrush;
    QFont font;
    int32_t points = 100;
    int32_t trimChunk = 64;
    int32_t resolution = 1;  // every resolution-th sample is plotted; the main window writes it
    int32_t warmup = 10;
    bool bigScale = false;   // grid steps of 25 and 100 MiB/s
    bool hugeScale = false;  // grid steps of 250 and 1000 MiB/s; over bigScale
    std::deque<double> samples;       // newest first
    std::deque<double> scaleHistory;  // pixels per byte per second, oldest first
};

class Widget : public QWidget {
    Q_OBJECT

public:
    Widget(SpeedPlot* plot, QWidget* parent);

public Q_SLOTS:
    void animate();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SpeedPlot* plot;  // the main window's; not owned
};
