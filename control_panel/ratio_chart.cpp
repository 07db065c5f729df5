/*
 * Paints a list of values as a line over a faint fill, with a frame, ticks and a title. set_values
 * stores the values and requests a repaint; Qt then calls paintEvent, which passes its painter to
 * paint. The order inside paint matters: the data range gives the y axis, the width of the y
 * labels gives the left edge, the remaining width gives the x axis, and the mappings to pixels
 * need both axes. A value's x coordinate is its index.
 */
#include "control_panel/ratio_chart.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <limits>

#include "infrastructure/text_format.hpp"

namespace orvane::control_panel {
namespace {

// The figure is laid out in points at 100 dots per inch, like the figure
// the dashboard was designed with: a point is 100/72 pixels.
constexpr double kPx = 100.0 / 72.0;
constexpr double kTickLabelPt = 8.0;
constexpr double kTitlePt = 10.0;
constexpr double kLineWidthPt = 1.5;
constexpr double kSpineWidthPt = 0.8;
constexpr double kTickLengthPt = 3.5;
constexpr double kTickPadPt = 3.5;
constexpr double kTitlePadPt = 6.0;
// The plot area's share of the figure (subplot 111 of a default figure).
constexpr double kLeft = 0.125, kRight = 0.9, kBottom = 0.11, kTop = 0.88;
constexpr double kMargin = 0.05;
constexpr double kFillOpacity = 0.1;

QFont px_font(double points) {
  QFont f;
  // Pixel sizes keep the text in proportion to the layout whatever the screen's dpi: 8 points
  // become 11 pixels, 10 points 14. Qt requires a size above zero.
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(points * kPx))));
  return f;
}

// One tick label: fixed decimals, a true minus sign, never "-0".
QString tick_label(double v, int decimals, double step) {
  // A tick meant to be zero can carry a tiny rounding residue, which would otherwise print with a
  // minus sign.
  if (std::fabs(v) < step * 1e-6) v = 0.0;
  const std::string digits = fixed(std::fabs(v), decimals);
  QString s = QString::fromStdString(digits);
  return v < 0 ? QString(QChar(0x2212)) + s : s;
}

// Bins that fit an axis `length_px` long with labels of the tick size.
int bins_for(double length_px) {
  const double points = length_px / kPx;
  // Allows three label sizes, 24 points, for each bin: 250 pixels are 180 points and give 7 bins.
  return std::clamp(static_cast<int>(points / (3.0 * kTickLabelPt)), 2, 9);
}

}  // namespace

RatioChart::RatioChart(QWidget* parent, ChartStyle style) : QWidget(parent), style_(std::move(style)) {
  // Qt no longer clears the background before a paint, so paint has to fill the whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void RatioChart::set_values(std::vector<double> values) {
  values_ = std::move(values);
  plotted_ = true;
  update();
}

// Example: 0 to 10 with 5 bins widens to -0.5 to 10.5, so a bin needs at least 2.2. Step 2 is too
// small and 2.5 is taken, giving ticks 0.0, 2.5, 5.0, 7.5 and 10.0.
RatioChart::Axis RatioChart::scale(double lo, double hi, bool have_data, int max_bins) {
  Axis a;
  // The difference is tested as well, because two finite ends can lie so far apart that it
  // overflows.
  if (!have_data || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo) || hi < lo) {
    a.lo = 0.0;
    a.hi = 1.0;
  } else {
    // A flat range would divide by zero: widen it around its value first.
    const double biggest = std::max(std::fabs(lo), std::fabs(hi));
    // The test is relative to the values' size, so small but real variation is kept. A constant 2
    // becomes 1.9 to 2.1 before the margin is added.
    if (hi - lo <= biggest * 1e-12) {
      if (biggest == 0.0) {
        lo = -0.05;
        hi = 0.05;
      } else {
        lo -= 0.05 * std::fabs(lo);
        hi += 0.05 * std::fabs(hi);
      }
    }
    const double span = hi - lo;
    a.lo = lo - kMargin * span;
    a.hi = hi + kMargin * span;
    // Near the largest double the margin itself can overflow; the range then goes without it.
    if (!std::isfinite(a.lo) || !std::isfinite(a.hi)) {
      a.lo = lo;
      a.hi = hi;
    }
  }

  // Ticks at 1, 2, 2.5 or 5 times a power of ten, as many as fit.
  max_bins = std::max(max_bins, 1);
  const double span = a.hi - a.lo;
  const double raw = span / max_bins;
  if (!(raw > 0.0) || !std::isfinite(raw)) return a;
  const int exponent = static_cast<int>(std::floor(std::log10(raw)));
  const double magnitude = std::pow(10.0, exponent);
  static constexpr double kSteps[] = {1.0, 2.0, 2.5, 5.0, 10.0};
  for (const double m : kSteps) {
    const double step = m * magnitude;
    // The last factor, 10, catches a raw step above 5 times the magnitude. The tolerance keeps
    // rounding from rejecting a step that fits exactly.
    if (step < raw * (1.0 - 1e-9)) continue;
    const double first = std::ceil(a.lo / step - 1e-9);
    std::vector<double> ticks;
    for (int i = 0; i <= max_bins + 1; ++i) {
      // Multiplying from a whole index avoids the error that repeated adding of the step would
      // build up.
      const double t = (first + i) * step;
      if (t > a.hi + step * 1e-9) break;
      ticks.push_back(t);
    }
    a.ticks = std::move(ticks);
    const int exp10 = m == 10.0 ? exponent + 1 : exponent;
    // Just enough decimals to tell ticks apart: step 0.02 needs 2, step 0.025 needs 3, and steps
    // such as 20 need none.
    a.decimals = std::clamp(-exp10 + (m == 2.5 ? 1 : 0), 0, 12);
    break;
  }
  return a;
}

void RatioChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect());
}

void RatioChart::paint(QPainter& p, const QRect& area) const {
  p.save();
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  p.fillRect(area, style_.face);

  const QFont tick_font = px_font(kTickLabelPt);
  const QFont title_font = px_font(kTitlePt);
  const QFontMetricsF tick_metrics(tick_font);
  const QFontMetricsF title_metrics(title_font);
  const double tick_len = kTickLengthPt * kPx;
  const double tick_pad = kTickPadPt * kPx;
  const double w = area.width();
  const double h = area.height();

  // The finite data's range; non-finite values are gaps.
  double lo = std::numeric_limits<double>::infinity();
  // The range starts inside out, so without any finite value lo stays above hi and have_data is
  // false.
  double hi = -lo;
  for (const double v : values_) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const bool have_data = plotted_ && lo <= hi && std::isfinite(hi - lo);
  const std::size_t n = values_.size();

  // Room for the title above and the x labels below, then the y axis, whose
  // labels decide the left edge.
  const double top = std::max(h * (1.0 - kTop), title_metrics.height() + kTitlePadPt * kPx + 2.0);
  const double bottom_room = std::max(h * kBottom, tick_len + tick_pad + tick_metrics.height() + 2.0);
  const double plot_h = std::max(1.0, h - top - bottom_room);
  const Axis y = scale(lo, hi, have_data, bins_for(plot_h));
  // Used only as tick_label's measure of what counts as zero; 1.0 stands in when there are fewer
  // than two ticks.
  const double y_step = y.ticks.size() > 1 ? y.ticks[1] - y.ticks[0] : 1.0;
  double label_w = 0.0;
  for (const double t : y.ticks) label_w = std::max(label_w, tick_metrics.horizontalAdvance(tick_label(t, y.decimals, y_step)));
  const double left = std::max(w * kLeft, label_w + tick_len + tick_pad + 4.0);
  const double right = w * kRight;
  const double plot_w = std::max(1.0, right - left);
  const Axis x = scale(0.0, n > 0 ? static_cast<double>(n - 1) : 0.0, have_data && n > 0, bins_for(plot_w));
  const double x_step = x.ticks.size() > 1 ? x.ticks[1] - x.ticks[0] : 1.0;

  const QRectF plot(area.left() + left, area.top() + top, plot_w, plot_h);
  p.fillRect(plot, style_.face);
  const auto px = [&](double v) { return plot.left() + (v - x.lo) / (x.hi - x.lo) * plot.width(); };
  // Measured up from the bottom edge, because Qt's y coordinate grows downward.
  const auto py = [&](double v) { return plot.bottom() - (v - y.lo) / (y.hi - y.lo) * plot.height(); };

  // The line and the fill down to the minimum, in runs of finite values.
  if (have_data) {
    p.save();
    p.setClipRect(plot);
    QColor fill = style_.line;
    fill.setAlphaF(kFillOpacity);
    // The fill ends at the lowest value, not at the frame, so the axis margin below it stays
    // empty.
    const double base = py(lo);
    QPen pen(style_.line, kLineWidthPt * kPx, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin);
    std::size_t i = 0;
    // Each pass skips a gap and collects one run. For 1, 2, NaN, 3, NaN, 4, 5 it draws 1-2 and
    // 4-5; the lone 3 has no neighbour to join and is left out.
    while (i < n) {
      while (i < n && !std::isfinite(values_[i])) ++i;
      QPolygonF run;
      while (i < n && std::isfinite(values_[i])) {
        run << QPointF(px(static_cast<double>(i)), py(values_[i]));
        ++i;
      }
      if (run.size() < 2) continue;
      QPolygonF area_poly = run;
      // Closes the shape along the base line. It is filled without a pen, so its sides get no
      // outline, and the line is drawn afterwards to lie on top.
      area_poly << QPointF(run.back().x(), base) << QPointF(run.front().x(), base);
      p.setPen(Qt::NoPen);
      p.setBrush(fill);
      p.drawPolygon(area_poly);
      p.setBrush(Qt::NoBrush);
      p.setPen(pen);
      p.drawPolyline(run);
    }
    p.restore();
  }

  // Spines, ticks and their labels.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(style_.spine, kSpineWidthPt * kPx));
  p.drawRect(plot);
  p.setFont(tick_font);
  const QPen tick_pen(style_.muted, kSpineWidthPt * kPx);
  for (const double t : y.ticks) {
    const double ty = py(t);
    p.setPen(tick_pen);
    p.drawLine(QPointF(plot.left() - tick_len, ty), QPointF(plot.left(), ty));
    // The box ends one pad before the tick mark, and the left edge was chosen so that the widest
    // label fits in it.
    const QRectF box(area.left(), ty - tick_metrics.height() / 2, plot.left() - tick_len - tick_pad - area.left(),
                     tick_metrics.height());
    p.drawText(box, Qt::AlignRight | Qt::AlignVCenter, tick_label(t, y.decimals, y_step));
  }
  for (const double t : x.ticks) {
    const double tx = px(t);
    p.setPen(tick_pen);
    p.drawLine(QPointF(tx, plot.bottom()), QPointF(tx, plot.bottom() + tick_len));
    const QRectF box(tx - 60, plot.bottom() + tick_len + tick_pad, 120, tick_metrics.height());
    p.drawText(box, Qt::AlignHCenter | Qt::AlignTop, tick_label(t, x.decimals, x_step));
  }

  p.setFont(title_font);
  p.setPen(style_.title_colour);
  // Reaching 200 pixels past the plot on both sides lets a title wider than the plot stay centred
  // over it.
  const QRectF title_box(plot.left() - 200, plot.top() - kTitlePadPt * kPx - title_metrics.height(), plot.width() + 400,
                         title_metrics.height());
  p.drawText(title_box, Qt::AlignHCenter | Qt::AlignBottom, style_.title);
  p.restore();
}

}  // namespace orvane::control_panel
