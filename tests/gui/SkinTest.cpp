/*
 * Checks the skinned dialog, the skinned button and the link label by rendering them and by
 * feeding them mouse events. ShapeOf turns a background picture into a window region that drops
 * key-coloured pixels only inside the 16 x 16 corner squares, and the dialog takes its size and
 * mask from that picture. The button tests grab each widget as an image and locate its text by
 * colour with PixelsOf, so they compare where the text lies, not exact glyphs.
 */
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QtTest>

#include "gui/CLinkStatic.h"
#include "gui/CSkinButton.h"
#include "gui/CSkinDialog.h"
#include "support/RecordingNotifier.h"

namespace tw {
namespace {

constexpr QRgb kKey = CSkinDialog::kKeyColour;

class TestSkinDialog final : public CSkinDialog {
 public:
  // One text button and one plain label give the drag test both kinds of child to press on.
  TestSkinDialog() : CSkinDialog("title-rules", 1064, 1083, 1081, nullptr) {
    button = AddTextButton("            Add", 1003);
    label = new QLabel(QStringLiteral("a static text"));
    ContentLayout()->addWidget(label);
  }
  CSkinButton* button;
  QLabel* label;
};

// Presses the left button at `local` in `widget`, moves it by `by` and lets go, as the window
// system delivers it: each event to the widget under the press.
void Drag(QWidget* widget, QPoint local, QPoint by) {
  // Press, move and release share this start, so local and global positions shift together by
  // `by`.
  const QPointF start = widget->mapToGlobal(QPointF(local));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(local), start, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &press);
  // No button changes state during the move, but the left one is still held.
  QMouseEvent move(QEvent::MouseMove, QPointF(local + by), start + QPointF(by), Qt::NoButton,
                   Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(local + by), start + QPointF(by),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &release);
}

QPixmap Solid(QSize size, const QColor& colour) {
  QPixmap pixmap(size);
  pixmap.fill(colour);
  return pixmap;
}

int Distance(const QColor& a, const QColor& b) {
  // Sum of the absolute red, green and blue differences; for example, (15,47,152) against white is
  // 240 + 208 + 103 = 551.
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

// The bounding box of the pixels more of `colour` than of `background`: the text's shape,
// whatever the two colours.
QRect PixelsOf(const QImage& image, const QColor& colour, const QColor& background) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // A pixel counts when nearer to `colour` than to `background`, so anti-aliased edges fall on
      // the nearer side; the box stays empty when none qualify.
      if (Distance(c, colour) < Distance(c, background)) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

QImage Shot(QWidget* widget) {
  // RGB32 makes pixelColor comparable with the opaque colours the tests use.
  return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

}  // namespace

class SkinTest : public QObject {
  Q_OBJECT

 private slots:
  void shapeCutsKeyColourOnlyInTheCornerSquares_data() {
    QTest::addColumn<QList<QPoint>>("keyPixels");
    QTest::addColumn<QList<QPoint>>("cut");
    QTest::addColumn<QList<QPoint>>("kept");
    // A 60 x 50 picture: its corner squares are x 0-15 / 44-59 and y 0-15 / 34-49.
    QTest::newRow("no key colour: rectangular")
        << QList<QPoint>{} << QList<QPoint>{} << QList<QPoint>{{0, 0}, {59, 0}, {0, 49}, {59, 49}};
    // The corner pixels go, while unkeyed neighbours such as 1,1 and 58,0 stay.
    QTest::newRow("each corner") << QList<QPoint>{{0, 0},  {1, 0},   {0, 1},  {59, 0},
                                                  {0, 49}, {59, 49}, {58, 49}}
                                 << QList<QPoint>{{0, 0},  {1, 0},   {0, 1},  {59, 0},
                                                  {0, 49}, {59, 49}, {58, 49}}
                                 << QList<QPoint>{{1, 1}, {58, 0}, {1, 49}, {59, 48}};
    // Only the keyed pixels of the run are cut; 3,5 to 3,8 between them remain.
    QTest::newRow("a run down a column")
        << QList<QPoint>{{3, 2}, {3, 3}, {3, 4}, {3, 9}} << QList<QPoint>{{3, 2}, {3, 4}, {3, 9}}
        << QList<QPoint>{{3, 1}, {3, 5}, {3, 8}, {3, 10}};
    // 15,15, 44,0 and 59,34 are the last pixels inside a square and are cut; 16,0, 0,16, 43,0 and
    // 59,33 lie just outside and stay despite the key colour.
    QTest::newRow("edges of the squares")
        << QList<QPoint>{{15, 15}, {16, 0}, {0, 16}, {43, 0}, {44, 0}, {59, 33}, {59, 34}}
        << QList<QPoint>{{15, 15}, {44, 0}, {59, 34}}
        << QList<QPoint>{{16, 0}, {0, 16}, {43, 0}, {59, 33}};
    QTest::newRow("key colour in the middle stays")
        << QList<QPoint>{{30, 25}} << QList<QPoint>{} << QList<QPoint>{{30, 25}};
  }

  void shapeCutsKeyColourOnlyInTheCornerSquares() {
    QFETCH(QList<QPoint>, keyPixels);
    QFETCH(QList<QPoint>, cut);
    QFETCH(QList<QPoint>, kept);
    QImage picture(60, 50, QImage::Format_RGB32);
    // A light fill keeps every unkeyed pixel far from the key colour.
    picture.fill(qRgb(250, 250, 250));
    for (const QPoint& p : keyPixels) picture.setPixel(p, kKey);
    const QRegion shape = CSkinDialog::ShapeOf(picture);
    auto name = [](QPoint p) { return qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())); };
    for (const QPoint& p : cut) QVERIFY2(!shape.contains(p), name(p));
    for (const QPoint& p : kept) QVERIFY2(shape.contains(p), name(p));
  }

  void nearlyKeyColouredPixelsStay() {
    QImage picture(40, 30, QImage::Format_RGB32);
    picture.fill(qRgb(6, 5, 5));
    // No pixel equals the key colour, so the whole 40 x 30 rectangle remains.
    QCOMPARE(CSkinDialog::ShapeOf(picture), QRegion(0, 0, 40, 30));
  }

  void dialogTakesTheBackgroundsSizeAndShape() {
    TestSkinDialog dialog;
    // The program's own picture has rounded, key-coloured corners.
    QCOMPARE(dialog.size(), CSkinDialog::DefaultBackground().size());
    // The top-left and bottom-right pixels are cut, while the middle of the top edge and 20,20
    // stay.
    QVERIFY(!dialog.mask().contains(QPoint(0, 0)));
    QVERIFY(!dialog.mask().contains(QPoint(dialog.width() - 1, dialog.height() - 1)));
    QVERIFY(dialog.mask().contains(QPoint(dialog.width() / 2, 0)));
    QVERIFY(dialog.mask().contains(QPoint(20, 20)));
    QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);

    QImage small(60, 40, QImage::Format_RGB32);
    small.fill(Qt::white);
    small.setPixel(59, 0, kKey);
    dialog.SetBackground(small);
    QCOMPARE(dialog.size(), QSize(60, 40));
    // Only 59,0, inside the top-right square, is key-coloured, so only that pixel leaves the mask.
    QCOMPARE(dialog.mask(), QRegion(0, 0, 60, 40) - QRegion(59, 0, 1, 1));
  }

  void dragFromTheBackgroundOrAStaticTextButNotFromAButton() {
    TestSkinDialog dialog;
    dialog.move(100, 80);
    dialog.show();
    // Waits until the window is mapped so mapToGlobal gives real screen positions.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QPoint start = dialog.pos();
    // Pressing on the background and dragging 30,20 moves the dialog by the same amount.
    Drag(&dialog, QPoint(450, 15), QPoint(30, 20));
    QCOMPARE(dialog.pos(), start + QPoint(30, 20));
    Drag(dialog.label, QPoint(2, 2), QPoint(-10, 5));
    // A label drag adds -10,5, so the total offset becomes 20,25.
    QCOMPARE(dialog.pos(), start + QPoint(20, 25));
    Drag(dialog.button, QPoint(10, 10), QPoint(40, 40));
    // A drag that starts on the button leaves the position unchanged.
    QCOMPARE(dialog.pos(), start + QPoint(20, 25));
  }

  void closeImageButtonCancels() {
    TestSkinDialog dialog;
    dialog.show();
    QTest::mouseClick(dialog.CloseImageButton(), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
  }

  void textButtonColoursAndPressedShift() {
    // Each text colour differs clearly from every picture colour, so PixelsOf can separate text
    // from background.
    const QColor normal(15, 47, 152), hover(255, 255, 0), pressed(255, 0, 255);
    const QColor normalPicture(Qt::white), hoverPicture(40, 40, 40), pressedPicture(0, 90, 0);
    CSkinButton button(QStringLiteral("    Go"));
    QFont font = button.font();
    font.setPixelSize(14);
    font.setBold(true);
    button.setFont(font);
    button.resize(128, 31);
    button.SetSkin(Solid({128, 31}, normalPicture), Solid({128, 31}, pressedPicture),
                   Solid({128, 31}, hoverPicture));
    button.SetTextColours(normal, hover, pressed);
    button.show();

    QImage image = Shot(&button);
    // Pixel 0,0 is background, so it shows which state's picture is drawn.
    QCOMPARE(image.pixelColor(0, 0), normalPicture);
    const QRect normalText = PixelsOf(image, normal, normalPicture);
    QVERIFY(!normalText.isEmpty());
    QVERIFY(PixelsOf(image, hover, normalPicture).isEmpty());

    // An enter event at 5,5 sets hover without moving a real pointer.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&button, &enter);
    QVERIFY(button.Hover());
    image = Shot(&button);
    QCOMPARE(image.pixelColor(0, 0), hoverPicture);
    // Hover changes only the colour: the text box matches the normal one.
    QCOMPARE(PixelsOf(image, hover, hoverPicture), normalText);
    QVERIFY(PixelsOf(image, normal, hoverPicture).isEmpty());

    button.setDown(true);
    image = Shot(&button);
    QCOMPARE(image.pixelColor(0, 0), pressedPicture);
    // Pressed text is drawn one pixel right and one pixel down.
    QCOMPARE(PixelsOf(image, pressed, pressedPicture), normalText.translated(1, 1));

    button.setDown(false);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    QVERIFY(!button.Hover());
    // After leaving, the normal colour and position return.
    QCOMPARE(PixelsOf(Shot(&button), normal, normalPicture), normalText);
  }

  void leadingSpacesGiveWayToTheWords() {
    // Forty leading spaces could not fit in 128 pixels at full width.
    CSkinButton button(QString(40, QLatin1Char(' ')) + QStringLiteral("Listing"));
    button.resize(128, 31);
    button.SetSkin(Solid({128, 31}, Qt::white), Solid({128, 31}, Qt::white),
                   Solid({128, 31}, Qt::white));
    button.SetTextColours(Qt::black, Qt::black, Qt::black);
    CSkinButton reference(QStringLiteral("Listing"));
    reference.resize(128, 31);
    reference.SetSkin(Solid({128, 31}, Qt::white), Solid({128, 31}, Qt::white),
                      Solid({128, 31}, Qt::white));
    reference.SetTextColours(Qt::black, Qt::black, Qt::black);
    const QRect words = PixelsOf(Shot(&reference), Qt::black, Qt::white);
    const QRect drawn = PixelsOf(Shot(&button), Qt::black, Qt::white);
    // The spaced label must draw words as wide as the reference, within 1 pixel, and end more than
    // 2 pixels before the right edge.
    QVERIFY2(std::abs(drawn.width() - words.width()) <= 1,
             qPrintable(QStringLiteral("%1 %2").arg(drawn.width()).arg(words.width())));
    QVERIFY(drawn.right() < 128 - 2);
  }

  void linkOpensItsTargetOrSaysWhy() {
    test::RecordingNotifier notifier;
    CLinkStatic link(QStringLiteral("support@calderwick.example"), &notifier);
    link.SetTarget(QStringLiteral("mailto:support@calderwick.example"));
    QCOMPARE(link.text(), QStringLiteral("support@calderwick.example"));
    QCOMPARE(link.toolTip(), QStringLiteral("mailto:support@calderwick.example"));
    QVERIFY(link.font().underline());
    // An unvisited link is underlined and drawn in 0,0,238.
    QCOMPARE(link.palette().color(QPalette::WindowText), QColor(0, 0, 238));

    QList<QUrl> opened;
    bool canOpen = false;
    // The hook records each URL and returns canOpen, so both the failing and the succeeding open
    // can be driven.
    link.open = [&](const QUrl& url) {
      opened << url;
      return canOpen;
    };
    link.show();
    QTest::mouseClick(&link, Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl(QStringLiteral("mailto:support@calderwick.example"))});
    // A failed open leaves the link unvisited and raises one warning captioned Warning.
    QVERIFY(!link.Visited());
    QCOMPARE(notifier.Texts(),
             std::vector<std::string>{"Unable to open hyperlink:\n\nThere is no application "
                                      "associated\nwith the given filename extension."});
    QCOMPARE(notifier.Messages().front().caption, std::string("Warning"));

    canOpen = true;
    QTest::mouseClick(&link, Qt::LeftButton);
    QCOMPARE(opened.size(), 2);
    QVERIFY(link.Visited());
    // After a successful open the link turns 85,26,139 and no second warning appears.
    QCOMPARE(link.palette().color(QPalette::WindowText), QColor(85, 26, 139));
    QCOMPARE(notifier.Messages().size(), std::size_t(1));
  }
};

}  // namespace tw

QTEST_MAIN(tw::SkinTest)
#include "SkinTest.moc"
