#pragma once
// The dashboard's price-ratio chart: one line over the positions 0..n-1,
// filled down to the data's minimum, axes scaled to the data, drawn with
// QPainter. A few hundred points need no chart library.
//
// The widget keeps the values it was last given and paints them on every
// paint event, so it shows its last drawing until the next set_values.
// UI thread only.

#include <QColor>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <vector>

class QPainter;

namespace orvane::control_panel {

// The figure's colours and title.
struct ChartStyle {
  QColor face{"#1E1E1E"};
  QColor muted{"#888888"};
  QColor line{"#AA00FF"};
  QColor spine{"#333333"};
  QColor title_colour{"white"};
  QString title{"Live Price Ratio (Asset Correlation Tracking)"};
};

class RatioChart : public QWidget {
  Q_OBJECT

 public:
  // One axis as drawn: its limits and tick values.
  struct Axis {
    double lo = 0.0;
    double hi = 1.0;
    std::vector<double> ticks;
    int decimals = 1;
  };

  explicit RatioChart(QWidget* parent = nullptr, ChartStyle style = ChartStyle());

  // Plots `values` against their positions and repaints. Values that are not
  // finite leave a gap in the line and in the fill.
  void set_values(std::vector<double> values);
  const std::vector<double>& values() const { return values_; }
  // Whether a line has been set (before the first set_values only the empty
  // axes show).
  bool plotted() const { return plotted_; }

  // Draws the whole figure into `area`: the widget's paint event, and
  // renderings into an image.
  void paint(QPainter& painter, const QRect& area) const;

  // The axes' limits as the figure draws them: the finite data's range with
  // a margin of 5 % on each side; a flat range is widened by 5 % of its
  // value (±0.05 around zero) first. No finite data: 0..1.
  static Axis scale(double lo, double hi, bool have_data, int max_ticks);

  QSize sizeHint() const override { return {500, 300}; }
  QSize minimumSizeHint() const override { return {160, 100}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ChartStyle style_;
  std::vector<double> values_;
  bool plotted_ = false;
};

}  // namespace orvane::control_panel
