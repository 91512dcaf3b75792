// Pictures of the program taken from the program itself: the six start-up wizard pictures
// (screenshots of the window replaying the demo capture, with arrows, boxes and captions drawn
// over them) and a screenshot of every dialog for docs/screenshots. Run under Xvfb through
// tools/pictures/make_shots.sh, which gives it a scratch configuration and data folder.
//   tarnwatch-shots RESOURCES DEMO.pcap WIZARD_DIR SCREENSHOT_DIR
// RESOURCES is the folder that holds help/ and images/ (the built program's folder).
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolBar>
#include <QTreeView>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "gui/CHelpWindow.h"
#include "gui/CMainFrame.h"
#include "gui/CMainListView.h"
#include "gui/CModeBar.h"
#include "gui/EngineCommands.h"
#include "gui/ListModel.h"
#include "gui/Pictures.h"
#include "gui/QtNotifier.h"
#include "gui/QtSettingsStore.h"
#include "gui/ResourcePaths.h"

namespace {

using tw::CMainFrame;

// ---- Drawing the wizard pictures -------------------------------------------------------------

constexpr QSize kPage(800, 540);
// Height of the blue header band; the screenshot area and every note stay below it.
constexpr int kHeader = 118;
// Leaves 12 px at the sides, 10 px under the header and 12 px at the bottom, which is 776 by 400
// on the 800 by 540 page.
const QRect kShotArea(12, kHeader + 10, kPage.width() - 24, kPage.height() - kHeader - 22);
const QColor kInk(28, 52, 84);
const QColor kMark(232, 89, 12);
const QColor kNote(255, 244, 179);

// Sizes are in pixels rather than points, so drawn text does not depend on the screen's
// resolution.
QFont Font(int pixels, bool bold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// One wizard picture: a header with the step's number, title and explanation, and below it a
// part of a screenshot on which the callouts are drawn (in the screenshot's coordinates).
class Page {
 public:
  // The header and the screenshot part are drawn at construction; callouts added later place
  // themselves with At. scale is only an upper bound: for a 1260 by 760 crop the area allows
  // min(776/1260, 400/760) = 0.526, so the part is drawn about 663 by 400 at (68, 128).
  Page(int step, const QString& title, const QString& text, const QImage& shot, QRect crop,
       qreal scale = 1.0)
      : image_(kPage, QImage::Format_RGB32), painter_(&image_), scale_(scale) {
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform);
    QLinearGradient sky(0, 0, 0, kHeader);
    sky.setColorAt(0, QColor(90, 169, 240));
    sky.setColorAt(1, QColor(31, 95, 174));
    painter_.fillRect(QRect(0, 0, kPage.width(), kHeader), sky);
    painter_.fillRect(QRect(0, kHeader, kPage.width(), kPage.height() - kHeader),
                      QColor(233, 239, 246));

    painter_.setPen(QPen(Qt::white, 2));
    painter_.setBrush(QColor(255, 255, 255, 60));
    painter_.drawEllipse(QRectF(18, 18, 52, 52));
    painter_.setFont(Font(30, true));
    // The step number sits in a translucent disc, with a fixed "of 6" below it.
    painter_.drawText(QRectF(18, 18, 52, 52), Qt::AlignCenter, QString::number(step));
    painter_.setFont(Font(12, true));
    painter_.setPen(QColor(220, 235, 252));
    painter_.drawText(QRectF(10, 74, 68, 16), Qt::AlignCenter, QStringLiteral("of 6"));
    painter_.setPen(Qt::white);
    painter_.setFont(Font(21, true));
    painter_.drawText(QRectF(88, 12, kPage.width() - 100, 30), Qt::AlignLeft | Qt::AlignVCenter,
                      title);
    painter_.setFont(Font(13));
    painter_.drawText(QRectF(88, 44, kPage.width() - 104, kHeader - 48),
                      Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);

    // The screenshot part, as large as asked but no larger than its area, centred in it.
    scale_ = std::min({scale, qreal(kShotArea.width()) / crop.width(),
                       qreal(kShotArea.height()) / crop.height()});
    const QSizeF size = QSizeF(crop.size()) * scale_;
    origin_ = QPointF(kShotArea.x() + (kShotArea.width() - size.width()) / 2,
                      kShotArea.y() + (kShotArea.height() - size.height()) / 2);
    crop_ = crop;
    // Only the crop rectangle of shot is drawn, scaled into the centred rectangle.
    painter_.drawImage(QRectF(origin_, size), shot, QRectF(crop));
    painter_.setPen(QPen(QColor(125, 145, 171), 1));
    painter_.setBrush(Qt::NoBrush);
    painter_.drawRect(QRectF(origin_, size).adjusted(-0.5, -0.5, 0.5, 0.5));
    // Kept so that Box can clip its boxes to the drawn part.
    shotRect_ = QRectF(origin_, size);
  }

  // A point or rectangle of the screenshot on the page.
  QPointF At(QPointF p) const { return origin_ + (p - QPointF(crop_.topLeft())) * scale_; }
  // Subtracts the crop's corner, scales, and adds the part's origin: in the 0.526 example, point
  // (630, 380) lands at about (68 + 331, 128 + 200). The rectangle overload maps both corners.
  QRectF At(QRectF r) const { return QRectF(At(r.topLeft()), At(r.bottomRight())); }

  // A box around a part of the screenshot, cut to what the picture shows of it.
  void Box(QRectF shotRect) {
    painter_.setPen(QPen(kMark, 3));
    painter_.setBrush(Qt::NoBrush);
    // Grown by 3 px so the line does not cover what it marks. It is then cut to the drawn part
    // inset by 1 px, so a box reaching past the crop stops at the part's edge.
    const QRectF box = At(shotRect).adjusted(-3, -3, 3, 3) & shotRect_.adjusted(1, 1, -1, -1);
    painter_.drawRoundedRect(box, 6, 6);
  }

  // An arrow between page points.
  void Arrow(QPointF from, QPointF to) {
    painter_.setPen(QPen(kMark, 3.5, Qt::SolidLine, Qt::RoundCap));
    painter_.drawLine(from, to);
    // The line runs from the tip back to the start, and dy is negated because page y grows
    // downwards, so angle points from the tip toward the tail. The two barbs lie 0.45 rad either
    // side of it and are 14 px long.
    const QLineF line(to, from);
    const qreal angle = std::atan2(-line.dy(), line.dx());
    const qreal head = 14;
    QPolygonF tip;
    tip << to << to + QPointF(std::cos(angle + 0.45) * head, -std::sin(angle + 0.45) * head)
        << to + QPointF(std::cos(angle - 0.45) * head, -std::sin(angle - 0.45) * head);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(kMark);
    painter_.drawPolygon(tip);
  }

  // A note in page coordinates, kept inside the page; returns its rectangle.
  QRectF Note(QPointF topLeft, int width, const QString& text) {
    painter_.setFont(Font(13));
    // The text is measured wrapped to the width minus 10 px of padding on each side; the note is
    // 16 px taller than the text, for 8 px above and below.
    const QRect bound =
        QFontMetrics(painter_.font())
            .boundingRect(QRect(0, 0, width - 20, 1000), Qt::TextWordWrap | Qt::AlignLeft, text);
    const QSizeF size(width, bound.height() + 16);
    // Keeps the note 8 px inside the page edges and below the header, so callers may give
    // positions near or past an edge.
    const QPointF at(std::clamp(topLeft.x(), 8.0, kPage.width() - 8.0 - size.width()),
                     std::clamp(topLeft.y(), kHeader + 8.0, kPage.height() - 8.0 - size.height()));
    const QRectF rect(at, size);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(QColor(0, 0, 0, 40));
    // The shadow is drawn first, 2 px right and 3 px down, so the note covers all of it but the
    // offset edge.
    painter_.drawRoundedRect(rect.translated(2, 3), 7, 7);
    painter_.setPen(QPen(QColor(217, 154, 0), 1.2));
    painter_.setBrush(kNote);
    painter_.drawRoundedRect(rect, 7, 7);
    painter_.setPen(kInk);
    painter_.drawText(rect.adjusted(10, 8, -10, -8), Qt::TextWordWrap | Qt::AlignLeft, text);
    return rect;
  }

  // Another screenshot part pasted at a page point (a menu, a toolbar), framed and shadowed.
  void Inset(const QImage& picture, QPointF topLeft, qreal scale = 1.0) {
    // scale applies to the picture's own pixels, not to the screenshot part's scale, so an inset
    // keeps its size however much the part behind it was shrunk.
    const QSizeF size = QSizeF(picture.size()) * scale;
    const QPointF at(std::clamp(topLeft.x(), 8.0, kPage.width() - 8.0 - size.width()),
                     std::clamp(topLeft.y(), kHeader + 8.0, kPage.height() - 8.0 - size.height()));
    const QRectF rect(at, size);
    painter_.setPen(Qt::NoPen);
    painter_.setBrush(QColor(0, 0, 0, 50));
    painter_.drawRect(rect.translated(3, 4));
    painter_.drawImage(rect, picture);
    painter_.setPen(QPen(QColor(125, 145, 171), 1));
    painter_.setBrush(Qt::NoBrush);
    painter_.drawRect(rect.adjusted(-0.5, -0.5, 0.5, 0.5));
  }

  bool Save(const QString& path) {
    // The painter must end before the image is converted, so nothing can be drawn on the page
    // after Save.
    painter_.end();
    // Wizard pictures are 24-bit device-independent bitmaps.
    return image_.convertToFormat(QImage::Format_RGB888).save(path, "BMP");
  }

 private:
  // Declared before painter_, so the image exists when the painter is constructed on it.
  QImage image_;
  QPainter painter_;
  // Holds the scale actually used once the constructor has clamped it; At uses it together with
  // origin_ and crop_.
  qreal scale_;
  QPointF origin_;
  QRect crop_;
  QRectF shotRect_;
};

// ---- Driving the program ---------------------------------------------------------------------

bool Save(const QImage& image, const QString& path) {
  // Reports each file on stdout when it is written and on stderr when it is not; the format
  // follows the file name's extension.
  const bool ok = image.save(path);
  std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
  return ok;
}

// A widget as it looks on the screen: a shaped window's cut corners are transparent.
QImage Grab(QWidget* widget) {
  // grab paints the widget's whole rectangle, including pixels its mask hides; the loop below
  // makes those transparent.
  QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const QRegion shape = widget->mask();
  // A widget without a mask has an empty region and is returned as grabbed.
  if (shape.isEmpty()) return image;
  image.setDevicePixelRatio(1.0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (!shape.contains(QPoint(x, y))) image.setPixel(x, y, qRgba(0, 0, 0, 0));
    }
  }
  return image;
}

// Runs `open` (which runs a modal dialog and returns when it closes) and calls `inside` with
// the dialog once it is shown; `inside` must close it.
void WithModal(const std::function<void()>& open, const std::function<void(QWidget*)>& inside) {
  // A modal already active before this call (a dialog the call is nested in) is ignored, so the
  // timer waits for the one `open` brings up.
  QWidget* before = QApplication::activeModalWidget();
  QTimer poll;
  // open() blocks in the dialog's event loop. The timer, started before it, fires inside that loop
  // every 50 ms until a new visible modal appears.
  QObject::connect(&poll, &QTimer::timeout, [&poll, before, inside] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == before || !modal->isVisible()) return;
    // Stopped before `inside` runs, because `inside` waits in event loops of its own during which
    // the timer would fire again.
    poll.stop();
    QTest::qWait(300);  // laid out and painted
    inside(modal);
  });
  poll.start(50);
  // open() returns when the dialog closes, which `inside` must bring about. Until then poll and
  // the captured references stay alive on this frame.
  open();
}

// The same for a popup menu that `open` runs.
void WithPopup(const std::function<void()>& open, const std::function<void(QWidget*)>& inside) {
  // Works the same way, except that no earlier popup is excluded.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&poll, inside] {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup || !popup->isVisible()) return;
    poll.stop();
    QTest::qWait(300);
    inside(popup);
  });
  poll.start(50);
  open();
}

// Looks for a child named "c" followed by the id, so 1063 looks for "c1063"; returns null when no
// child of type W has that name.
template <typename W = QWidget>
W* Control(QWidget* dialog, int id) {
  return dialog->findChild<W*>(QStringLiteral("c%1").arg(id));
}

void Close(QWidget* dialog) {
  // Only a QDialog is rejected; any other widget is left open.
  if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
}

// Scans rows from the top, checking every column for `text` as a substring, and returns the first
// row that has it, or -1.
int FindRow(tw::ListModel& list, const char* text) {
  for (int row = 0; row < list.RowCount(); ++row) {
    for (int column = 0; column < static_cast<int>(list.Columns().size()); ++column) {
      if (list.Text(row, column).find(text) != std::string::npos) return row;
    }
  }
  return -1;
}

// Where a widget or a list cell is in a grab of the frame.
QRect InFrame(CMainFrame& frame, QWidget* widget, QRect rect) {
  // Maps the rectangle's corner from widget to frame coordinates and keeps its size, so the result
  // addresses the same pixels in a grab of the frame.
  return QRect(widget->mapTo(&frame, rect.topLeft()), rect.size());
}
QRect InFrame(CMainFrame& frame, QWidget* widget) {
  return InFrame(frame, widget, widget->rect());
}
QRect CellInFrame(CMainFrame& frame, int row, int column) {
  QTreeView* view = frame.ListView();
  // visualRect is in viewport coordinates, which is why the viewport is the widget mapped from.
  const QRect cell = view->visualRect(frame.List().index(row, column));
  return InFrame(frame, view->viewport(), cell);
}
// Joins the column's header cell with a strip as tall as the viewport, covering the whole column
// as shown, including the space below the last row.
QRect ColumnInFrame(CMainFrame& frame, int column) {
  QTreeView* view = frame.ListView();
  const int x = view->columnViewportPosition(column);
  const QRect header = InFrame(frame, view->header(),
                               QRect(x, 0, view->columnWidth(column), view->header()->height()));
  const QRect rows = InFrame(frame, view->viewport(),
                             QRect(x, 0, view->columnWidth(column), view->viewport()->height()));
  return header | rows;
}

// Clicks the centre of the row's column-1 cell; for a double click, the double click follows the
// single click, as a user's would.
void ClickRow(CMainFrame& frame, int row, bool twice) {
  QTreeView* view = frame.ListView();
  const QRect cell = view->visualRect(frame.List().index(row, 1));
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
  if (twice) QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
}

// Every written file goes through Check, so the failure count decides main's exit status.
struct Shots {
  QString wizardDir;
  QString screenshotDir;
  CMainFrame& frame;
  int failures = 0;

  void Check(bool ok) { failures += ok ? 0 : 1; }
  QString WizardFile(int n) const {
    // For n = 3 this gives Wizard3.bmp in the wizard folder.
    return QStringLiteral("%1/Wizard%2.bmp").arg(wizardDir).arg(n);
  }
  QString Screenshot(const char* name) const {
    // A .png in the screenshot folder, for example about.png.
    return QStringLiteral("%1/%2.png").arg(screenshotDir, QLatin1String(name));
  }
};

// Polls the list for up to 30 s until every text appears in some row, searching all rows again on
// each poll; returns false on timeout.
bool WaitForRows(CMainFrame& frame, std::initializer_list<const char*> texts) {
  return QTest::qWaitFor(
      [&] {
        for (const char* text : texts) {
          if (FindRow(frame.List(), text) < 0) return false;
        }
        return true;
      },
      30000);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tarnwatch"));
  QApplication::setOrganizationName(QStringLiteral("Calderwick"));
  // Closing dialogs and the help window during the run must not quit the application.
  QApplication::setQuitOnLastWindowClosed(false);
  if (argc != 5) {
    std::fprintf(stderr, "usage: tarnwatch-shots RESOURCES DEMO.pcap WIZARD_DIR SCREENSHOT_DIR\n");
    return 2;
  }
  const std::filesystem::path resources = argv[1];
  const QString demo = QString::fromLocal8Bit(argv[2]);

  auto settings = std::make_shared<tw::QtSettingsStore>();
  // Not now: the wizard is opened from the Help menu once its pictures exist.
  (void)settings->WriteProfileInt("Genenal", "ShowWizard", 0);
  auto notifier = std::make_shared<tw::QtNotifier>();
  // Both paths are given the RESOURCES folder.
  tw::ResourcePaths paths{resources, resources};
  CMainFrame frame(paths);
  frame.resize(1260, 760);
  notifier->SetFrame(&frame);
  tw::CaptureSource source;
  source.replay = demo.toStdString();
  source.speed = tw::ReplaySpeed::Max;
  // The data folder comes from TARNWATCH_HOME, or /tmp when it is unset.
  const char* data = std::getenv("TARNWATCH_HOME");
  tw::EngineCommands commands(frame, notifier, settings, data ? data : "/tmp", source);
  frame.SetCommands(&commands);
  // The engine is started before the window is shown; if it fails to start, the run ends with 1.
  if (!commands.Start()) return 1;
  frame.show();
  if (!QTest::qWaitForWindowExposed(&frame)) return 1;

  Shots shots{QString::fromLocal8Bit(argv[3]), QString::fromLocal8Bit(argv[4]), frame};
  // These three rows come from the demo capture: the mail, the IRC connection and the host being
  // knocked at. The address is searched with three digits per part.
  if (!WaitForRows(frame, {"Email to", "Access irc.", "203.000.113.070"})) {
    std::fprintf(stderr, "tarnwatch-shots: the demo's sessions were not listed\n");
    return 1;
  }
  QTest::qWait(3500);  // one refresh of the session lines
  tw::ListModel& list = frame.List();
  // One grab serves pictures 1 to 3, so they show the same moment; the later pictures grab again
  // after their clicks.
  const QImage window = Grab(&frame);

  // 1: close the other network programs; Session Mode lists every conversation.
  {
    // These rectangles are in frame coordinates, matching the grab, and Page maps them onto the
    // page.
    const QRect modeButton = InFrame(frame, frame.ModeBar()->Button(tw::DisplayMode::Session));
    const QRect status = InFrame(frame, frame.IdleLabel());
    const QRect listView = InFrame(frame, frame.ListView());
    Page page(1, QStringLiteral("Quiet the computer, then watch"),
              QStringLiteral("Close every program that uses the network: browser, mail, chat, "
                             "file sharing. Tarnwatch starts in Session Mode and lists each "
                             "conversation of this computer on one line. What still talks now was "
                             "started by something else."),
              window, window.rect());
    page.Box(modeButton);
    page.Box(listView);
    page.Box(QRect(status.topLeft(), QSize(status.width(), status.height())));
    const QRect pane = InFrame(frame, frame.DetailPane());
    // The note positions are frame points mapped through At, then clamped into the page by Note.
    page.Note(page.At(QPointF(pane.left() + 40, pane.top() + 30)), 300,
              QStringLiteral("Above: one line per conversation, with its time, the bytes sent and "
                             "received, both ends, the protocol and what it is about."));
    page.Note(page.At(QPointF(pane.left() + 40, status.top() - 120)), 330,
              QStringLiteral("Below: the reminder to close your own network programs first."));
    shots.Check(page.Save(shots.WizardFile(1)));
  }

  // 2: the discs in the Warning column.
  {
    const int backDoor = FindRow(list, "203.000.113.070");
    const QRect column = ColumnInFrame(frame, 0);
    const QRect remote = CellInFrame(frame, backDoor, 5);
    const int listBottom = InFrame(frame, frame.ListView()->viewport()).bottom();
    // The crop is 800 px wide from the Warning column's left edge, at most 330 tall and never
    // below the list. The area's limits (776/800 and 400/330) exceed the requested 0.95, so 0.95
    // is used.
    const QRect crop(column.left(), column.top(), 800, std::min(330, listBottom - column.top()));
    Page page(2, QStringLiteral("Look for red discs"),
              QStringLiteral("The Warning column marks each conversation. Red: the remote port is "
                             "one that back doors, worms and spyware use, or the conversation has "
                             "gone on for more than five minutes. Yellow: an ordinary "
                             "conversation. Green: address look-ups (ARP). Grey: quiet for a "
                             "minute."),
              window, crop, 0.95);
    // The box spans the column only as far down as the crop.
    page.Box(QRect(column.left(), column.top(), column.width(), crop.height()));
    const QRect row = CellInFrame(frame, backDoor, 0) | remote;
    page.Box(row);
    // This note is placed directly in page coordinates, near the bottom right corner.
    page.Note(QPointF(kPage.width() - 350, kPage.height() - 60), 340,
              QStringLiteral("This computer keeps knocking at port 7000 of 203.0.113.70, a "
                             "port back doors listen on. Nothing you started does that."));
    shots.Check(page.Save(shots.WizardFile(2)));
  }

  // 3: the Information column.
  const int mail = FindRow(list, "Email to");
  {
    const QRect info = ColumnInFrame(frame, 7);
    const QRect listArea = InFrame(frame, frame.ListView()->viewport());
    // The rightmost 760 px of the list, from the Information column's header down.
    const QRect crop(listArea.right() - 760, info.top(), 760,
                     std::min(330, listArea.bottom() - info.top()));
    Page page(3, QStringLiteral("Read what each conversation is about"),
              QStringLiteral("The Information column says what a conversation does: the name a "
                             "look-up asks for, the host a connection goes to, the recipient of "
                             "an outgoing mail. Ask yourself for every line: did I do that?"),
              window, crop, 1.0);
    const QRect mailCell = CellInFrame(frame, mail, 7);
    page.Box(mailCell);
    const qreal rowHeight = mailCell.height();
    // The arrow rises from four rows below the mail cell to 6 px under it, 230 px into the cell,
    // and the note starts at the arrow's tail.
    page.Arrow(page.At(QPointF(mailCell.left() + 230, mailCell.bottom() + 4 * rowHeight)),
               page.At(QPointF(mailCell.left() + 230, mailCell.bottom() + 6)));
    page.Note(page.At(QPointF(mailCell.left() + 20, mailCell.bottom() + 4 * rowHeight)), 360,
              QStringLiteral("A mail you did not write, sent while your mail program was closed, "
                             "is the typical sign of spyware reporting home."));
    shots.Check(page.Save(shots.WizardFile(3)));
  }

  // 6: a right click offers to turn the line into a firewall rule. Taken before the lines
  // age to grey.
  {
    const int backDoor = FindRow(list, "203.000.113.070");
    // The row is selected first, so the picture shows which line the menu belongs to.
    ClickRow(frame, backDoor, false);
    QTest::qWait(300);
    QImage menuShot;
    const QRect cell = CellInFrame(frame, backDoor, 5);
    QTreeView* view = frame.ListView();
    const QRect viewCell = view->visualRect(list.index(backDoor, 5));
    WithPopup(
        [&] {
          // A context menu event is sent straight to the viewport at the remote cell's centre;
          // WithPopup's timer then finds the menu, grabs it and closes it with Escape.
          QContextMenuEvent event(QContextMenuEvent::Mouse, viewCell.center(),
                                  view->viewport()->mapToGlobal(viewCell.center()));
          QApplication::sendEvent(view->viewport(), &event);
        },
        [&](QWidget* popup) {
          menuShot = Grab(popup);
          QTest::keyClick(popup, Qt::Key_Escape);
        });
    // Grabbed after the menu has closed, while the row is still selected.
    const QImage selected = Grab(&frame);
    const QRect bar = InFrame(frame, frame.ToolBar());
    const QRect row = CellInFrame(frame, backDoor, 0) | CellInFrame(frame, backDoor, 6);
    // Runs from the left edge at the toolbar's top down to 70 px below the row, 780 px wide.
    const QRect crop(0, bar.top(), 780, row.bottom() + 70 - bar.top());
    Page page(6, QStringLiteral("Block it"),
              QStringLiteral("Right-click the line and add its remote address to the firewall's "
                             "black list. Tarnwatch writes the rule and turns blocking on: the "
                             "shield turns red and the address gets no more packets. Tool > Rules "
                             "shows and edits every rule."),
              selected, crop);
    // The toolbar's first button is Block.
    QToolBar* toolBar = frame.ToolBar();
    const QRect shield = InFrame(frame, toolBar->widgetForAction(toolBar->actions().value(0)));
    page.Box(shield);
    page.Box(row);
    // If the menu was grabbed, it is pasted under the remote cell; Inset keeps it on the page.
    if (!menuShot.isNull()) page.Inset(menuShot, page.At(QPointF(cell.left(), row.bottom() - 4)));
    const QRect help = InFrame(frame, toolBar->widgetForAction(toolBar->actions().value(7)));
    // A point 24 px right of the button for the toolbar's eighth action; toolbar image 1 at 48 px
    // goes there, and the note goes 60 px to its right.
    const QPointF red = page.At(QPointF(help.right() + 24, help.top()));
    page.Inset(tw::Pictures::ToolbarImage(1).pixmap(48).toImage(), red);
    page.Note(red + QPointF(60, -2), 210,
              QStringLiteral("With blocking on, the shield is red. Click it to switch."));
    shots.Check(page.Save(shots.WizardFile(6)));
  }

  // 4: a click explains the line in the detail pane.
  {
    ClickRow(frame, mail, false);
    (void)QTest::qWaitFor([&] { return !frame.DetailPane()->toPlainText().isEmpty(); }, 5000);
    QTest::qWait(300);
    const QImage clicked = Grab(&frame);
    const QRect pane = InFrame(frame, frame.DetailPane());
    const QRect row = CellInFrame(frame, mail, 0) | CellInFrame(frame, mail, 7);
    // Runs from 40 px above the row down to 150 px below the pane's top.
    const QRect crop(pane.left(), row.top() - 40, 780, pane.top() - row.top() + 40 + 150);
    Page page(4, QStringLiteral("Click a line for an explanation"),
              QStringLiteral("The pane below the list explains the line you click: both ends, "
                             "the service behind the remote port and what it is for, and a "
                             "warning when the port is known to be abused."),
              clicked, crop, 0.9);
    page.Box(QRect(row.left(), row.top(), 760, row.height()));
    page.Box(QRect(pane.left(), pane.top(), 760, 140));
    page.Note(page.At(QPointF(pane.left() + 300, pane.top() + 96)), 330,
              QStringLiteral("The last line warns: port 25 sends mail, and spyware uses it to "
                             "send what it collected."));
    page.Arrow(page.At(QPointF(row.left() + 200, row.bottom() + 4)),
               page.At(QPointF(row.left() + 200, pane.top() - 4)));
    shots.Check(page.Save(shots.WizardFile(4)));
    shots.Check(Save(clicked, shots.Screenshot("main-window-explained")));
  }

  // 5: a double click opens the detail viewer with what was sent.
  QImage viewerShot;
  QRect mailText;
  QRect actionField;
  // The double click opens the viewer modally. The grab and the rectangles are taken inside it,
  // and the page is drawn only after the viewer has closed.
  WithModal(
      [&] { ClickRow(frame, mail, true); },
      [&](QWidget* viewer) {
        // Scrolled to where the mail's recipient is, as the user would.
        if (auto* text = Control<QTextEdit>(viewer, 1063)) {
          text->moveCursor(QTextCursor::Start);
          // find selects the first match and moves the cursor to it; the Subject line is used when
          // there is no recipient line.
          if (text->find(QStringLiteral("RCPT TO")) || text->find(QStringLiteral("Subject:"))) {
            // A line above the packet's heading at the top, the mail's lines below.
            QTextCursor subject = text->textCursor();
            subject.clearSelection();
            QTextCursor above = subject;
            above.movePosition(QTextCursor::PreviousBlock, QTextCursor::MoveAnchor, 2);
            // Jumping to the end first and then making `above` visible scrolls up until `above` is
            // the top line, so the match sits two lines below it.
            text->moveCursor(QTextCursor::End);
            text->setTextCursor(above);
            text->ensureCursorVisible();
            // The cursor goes back to the match so its rectangle can be measured in the scrolled
            // view.
            text->setTextCursor(subject);
            const QRect line = text->cursorRect(subject);
            // Mapped from the viewport to the viewer, whose coordinates the grab uses: 300 px wide
            // and three lines tall, starting 3 px below the match's top.
            mailText = QRect(text->viewport()->mapTo(viewer, QPoint(0, line.top() + 3)),
                             QSize(300, 3 * line.height() - 3));
          }
        }
        if (QWidget* action = Control(viewer, 1073)) {
          actionField = QRect(action->mapTo(viewer, QPoint(0, 0)), action->size());
        }
        QTest::qWait(200);
        viewerShot = Grab(viewer);
        Close(viewer);
      });
  if (!viewerShot.isNull()) {
    // The top 56 px of the viewer are left out; At subtracts the crop's corner, so rectangles in
    // viewer coordinates still land in place.
    Page page(5, QStringLiteral("Double-click to see what was sent"),
              QStringLiteral("The detail viewer shows the conversation's packets as text, each "
                             "headed in red when this computer sent it and in blue when it came "
                             "in. Here the mail's recipient and text can be read. Save keeps the "
                             "text in a file."),
              viewerShot, QRect(0, 56, viewerShot.width(), viewerShot.height() - 56));
    if (!mailText.isEmpty()) page.Box(mailText);
    if (!actionField.isEmpty()) {
      page.Box(actionField);
      page.Note(page.At(QPointF(actionField.left() + 90, actionField.top() - 190)), 240,
                QStringLiteral("Action: where the mail went. Above it, what the mail said."));
    }
    shots.Check(page.Save(shots.WizardFile(5)));
    shots.Check(Save(viewerShot, shots.Screenshot("detail-viewer")));
  } else {
    // Without a viewer grab neither of its two files is written; this counts as one failure.
    ++shots.failures;
  }

  // The dialogs, for the documentation.
  WithModal([&] { frame.Action(CMainFrame::kRules)->trigger(); },
            [&](QWidget* rules) {
              shots.Check(Save(Grab(rules), shots.Screenshot("rules-dialog")));
              // Help opened from the dialog: beside it, and usable while it stays open.
              Control<QAbstractButton>(rules, 1010)->click();
              QTest::qWait(500);
              if (QWidget* help = frame.HelpWindow()) {
                // The help is a window of its own, so the picture is cut from a grab of the whole
                // screen at the union of both frames, in screen coordinates.
                const QRect both = rules->frameGeometry().united(help->frameGeometry());
                const QImage screen = rules->screen()->grabWindow(0).toImage();
                shots.Check(Save(screen.copy(both), shots.Screenshot("rules-dialog-help")));
                help->close();
              } else {
                ++shots.failures;
              }
              // Nested: the rules dialog is the modal already active, so this waits for the editor
              // that the button opens.
              WithModal([&] { Control<QAbstractButton>(rules, 1003)->click(); },
                        [&](QWidget* editor) {
                          shots.Check(Save(Grab(editor), shots.Screenshot("rule-editor")));
                          Close(editor);
                        });
              Close(rules);
            });
  WithModal([&] { frame.Action(CMainFrame::kOptions)->trigger(); },
            [&](QWidget* sheet) {
              // Without a tab widget nothing is saved and no failure is counted.
              auto* tabs = sheet->findChild<QTabWidget*>();
              const char* names[3] = {"options-general", "options-session", "options-packet"};
              // Each of the first three tabs is shown and given 200 ms to paint before it is
              // grabbed.
              for (int page = 0; tabs && page < 3; ++page) {
                tabs->setCurrentIndex(page);
                QTest::qWait(200);
                shots.Check(Save(Grab(sheet), shots.Screenshot(names[page])));
              }
              Close(sheet);
            });
  WithModal([&] { frame.Action(CMainFrame::kWizard)->trigger(); },
            [&](QWidget* wizard) {
              shots.Check(Save(Grab(wizard), shots.Screenshot("wizard")));
              Close(wizard);
            });
  WithModal([&] { frame.Action(CMainFrame::kAbout)->trigger(); },
            [&](QWidget* about) {
              shots.Check(Save(Grab(about), shots.Screenshot("about")));
              Close(about);
            });

  frame.Shutdown();
  notifier->Close();
  if (shots.failures) std::fprintf(stderr, "tarnwatch-shots: %d pictures failed\n", shots.failures);
  // Exits with 1 if any picture failed and 0 otherwise.
  return shots.failures ? 1 : 0;
}
