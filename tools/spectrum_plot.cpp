/*
 * Draws an averaged spectrum with cairo and saves it as a PNG. write_spectrum_png() derives the
 * axes from the LO, the rate and the range of levels, then lets draw_axes() lay down grid, labels
 * and title before draw_trace() puts the curve and the peak markers on top. Both go through the
 * same axes object, which turns MHz and dBFS into pixels, so that grid and curve agree. An empty
 * spectrum is refused before anything is drawn.
 */
#include "tools/spectrum_plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "tools/failure.h"

namespace tavik_rx {

namespace {

constexpr int width = 1200;
constexpr int height = 700;
constexpr double margin_left = 90, margin_right = 30, margin_top = 60, margin_bottom = 80;
constexpr double target_x_ticks = 8;
constexpr double level_step_db = 10;
constexpr const char* font = "sans-serif";

struct rgb {
  double r, g, b;
};
constexpr rgb background{1, 1, 1};
constexpr rgb ink{0.1, 0.1, 0.1};
constexpr rgb grid{0.85, 0.85, 0.85};
constexpr rgb trace{0.05, 0.3, 0.75};
constexpr rgb marker{0.8, 0.1, 0.1};

void colour(cairo_t* cr, rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

// 1, 2 or 5 times a power of ten, giving about `target` steps over span.
double nice_step(double span, double target) {
  // A span of 0.625 MHz over 8 steps gives raw = 0.078 and power = 0.01; 0.01, 0.02 and 0.05 are
  // too small, so the step is 0.1.
  double raw = span / target;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

int decimals_for(double step) {
  // A step of 0.05 needs 2 decimals, 0.1 needs 1 and 10 none. The 1e-9 keeps a logarithm a hair
  // above a whole number from adding a decimal.
  return std::max(0, static_cast<int>(std::ceil(-std::log10(step) - 1e-9)));
}

// fmt has to hold one %.*f, which takes the number of decimals before the value.
std::string format(const char* fmt, double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, fmt, decimals, v);
  return text;
}

enum class anchor { left, centre, right };

void text_at(cairo_t* cr, double x, double y, const std::string& s, anchor a, double size) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  // The bearing is the distance from the pen to the first ink, so taking it off too aligns the
  // visible text and not its origin.
  double dx = a == anchor::left     ? 0
              : a == anchor::centre ? -e.width / 2 - e.x_bearing
                                    : -e.width - e.x_bearing;
  cairo_move_to(cr, x + dx, y);
  cairo_show_text(cr, s.c_str());
}

// Maps frequency (MHz) and level (dBFS) into the plot area.
struct axes {
  double f0, f1, l0, l1;
  // Cairo's y grows downwards, so y0, the bottom edge at 620, is larger than y1, the top edge at
  // 60. The x range is 90 to 1170.
  double x0 = margin_left, x1 = width - margin_right, y0 = height - margin_bottom, y1 = margin_top;
  double x(double mhz) const { return x0 + (mhz - f0) / (f1 - f0) * (x1 - x0); }
  double y(double db) const { return y0 + (std::clamp(db, l0, l1) - l0) / (l1 - l0) * (y1 - y0); }
};

void draw_axes(cairo_t* cr, const axes& ax, const spectrum_picture& p) {
  cairo_set_line_width(cr, 1);
  double f_step = nice_step(ax.f1 - ax.f0, target_x_ticks);
  int f_decimals = decimals_for(f_step);
  // Starts at the first multiple of the step inside the span. The small allowance keeps the last
  // line when repeated adding lands just above f1.
  for (double f = std::ceil(ax.f0 / f_step) * f_step; f <= ax.f1 + f_step * 1e-6; f += f_step) {
    colour(cr, grid);
    cairo_move_to(cr, ax.x(f), ax.y0);
    cairo_line_to(cr, ax.x(f), ax.y1);
    cairo_stroke(cr);
    colour(cr, ink);
    text_at(cr, ax.x(f), ax.y0 + 20, format("%.*f", f, f_decimals), anchor::centre, 13);
  }
  for (double l = ax.l0; l <= ax.l1 + 1e-9; l += level_step_db) {
    colour(cr, grid);
    cairo_move_to(cr, ax.x0, ax.y(l));
    cairo_line_to(cr, ax.x1, ax.y(l));
    cairo_stroke(cr);
    colour(cr, ink);
    text_at(cr, ax.x0 - 8, ax.y(l) + 4, format("%.*f", l, 0), anchor::right, 13);
  }
  colour(cr, ink);
  cairo_rectangle(cr, ax.x0, ax.y1, ax.x1 - ax.x0, ax.y0 - ax.y1);
  cairo_stroke(cr);

  text_at(cr, (ax.x0 + ax.x1) / 2, height - 25, "Frequency (MHz)", anchor::centre, 15);
  // Turned a quarter anticlockwise about a point near the left edge, so the label reads upwards;
  // the restore brings back upright coordinates for the title.
  cairo_save(cr);
  cairo_translate(cr, 28, (ax.y0 + ax.y1) / 2);
  cairo_rotate(cr, -std::numbers::pi / 2);
  text_at(cr, 0, 0, "Level (dBFS)", anchor::centre, 15);
  cairo_restore(cr);

  char title[160];
  std::snprintf(title, sizeof title,
                "tavik-rx: LO %.6f MHz, %.6g kS/s, %zu-point FFT, Hann window, %zu averages",
                static_cast<double>(p.lo_hz) / 1e6, p.sample_rate_hz / 1e3, p.levels_dbfs.size(),
                p.frames);
  text_at(cr, (ax.x0 + ax.x1) / 2, 35, title, anchor::centre, 16);
}

void draw_trace(cairo_t* cr, const axes& ax, const spectrum_picture& p) {
  const std::size_t n = p.levels_dbfs.size();
  const double lo_mhz = static_cast<double>(p.lo_hz) / 1e6;
  // The LO, dashed.
  double dash = 4;
  colour(cr, grid);
  cairo_set_dash(cr, &dash, 1, 0);
  cairo_move_to(cr, ax.x(lo_mhz), ax.y0);
  cairo_line_to(cr, ax.x(lo_mhz), ax.y1);
  cairo_stroke(cr);
  // Back to solid lines, or the trace would be dashed as well.
  cairo_set_dash(cr, nullptr, 0, 0);
  colour(cr, ink);
  text_at(cr, ax.x(lo_mhz), ax.y1 - 6, "LO", anchor::centre, 12);

  // The clip holds the curve inside the frame. It is lifted before the markers, whose labels may
  // reach beyond the frame.
  cairo_save(cr);
  cairo_rectangle(cr, ax.x0, ax.y1, ax.x1 - ax.x0, ax.y0 - ax.y1);
  cairo_clip(cr);
  colour(cr, trace);
  cairo_set_line_width(cr, 1.2);
  for (std::size_t k = 0; k < n; ++k) {
    double offset = (static_cast<double>(k) - static_cast<double>(centre_bin(n))) *
                    p.sample_rate_hz / static_cast<double>(n);
    double x = ax.x(lo_mhz + offset / 1e6), y = ax.y(p.levels_dbfs[k]);
    if (k == 0)
      cairo_move_to(cr, x, y);
    else
      cairo_line_to(cr, x, y);
  }
  cairo_stroke(cr);
  cairo_restore(cr);

  for (const spectrum_peak& peak : p.peaks) {
    double f = lo_mhz + peak.offset_hz / 1e6;
    double x = ax.x(f), y = ax.y(peak.level_dbfs);
    colour(cr, marker);
    cairo_arc(cr, x, y, 4, 0, 2 * std::numbers::pi);
    cairo_fill(cr);
    char label[96];
    std::snprintf(label, sizeof label, "%.4f MHz (%+.1f kHz), %.1f dBFS", f, peak.offset_hz / 1e3,
                  peak.level_dbfs);
    // Labels point towards the middle of the picture, so a peak near the right edge does not push
    // its text out of it.
    bool right_half = x > (ax.x0 + ax.x1) / 2;
    text_at(cr, right_half ? x - 8 : x + 8, y - 8, label, right_half ? anchor::right : anchor::left,
            13);
  }
}

}  // namespace

void write_spectrum_png(const std::string& path, const spectrum_picture& p) {
  if (p.levels_dbfs.empty())
    throw tool_failure(exit_code::failed,
                       "no spectrum: fewer samples than one FFT frame were captured");
  const double half_span_mhz = p.sample_rate_hz / 2 / 1e6;
  const double lo_mhz = static_cast<double>(p.lo_hz) / 1e6;
  double top = *std::max_element(p.levels_dbfs.begin(), p.levels_dbfs.end());
  double floor_level = *std::min_element(p.levels_dbfs.begin(), p.levels_dbfs.end());
  // At least 5 dB of room on either side, then out to whole tens: levels from -112.3 to -19.6 give
  // an axis from -120 to -10.
  axes ax{lo_mhz - half_span_mhz, lo_mhz + half_span_mhz,
          std::floor((floor_level - 5) / level_step_db) * level_step_db,
          std::ceil((top + 5) / level_step_db) * level_step_db};

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  colour(cr, background);
  cairo_paint(cr);
  cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  draw_axes(cr, ax, p);
  draw_trace(cr, ax, p);
  cairo_destroy(cr);
  // The status is kept and acted on only after the clean-up, since the cairo handles are plain
  // pointers that a throw here would leave behind. A surface that could not be created reports its
  // error here too.
  cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  // One picture per run: cairo's font caches and fontconfig's configuration
  // go now, so that the process ends with nothing of theirs left over.
  cairo_debug_reset_static_data();
  FcFini();
  if (status != CAIRO_STATUS_SUCCESS)
    throw tool_failure(exit_code::output,
                       "cannot write " + path + ": " + cairo_status_to_string(status));
}

}  // namespace tavik_rx
