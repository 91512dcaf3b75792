#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace tw::Pictures {

// Toolbar images by number: 0/1 Block off/on, 2/3 Record off/on, 4 Rules, 5 Clear list,
// 6 listing stopped, 7 listing, 8 Help file, 9 Wizard, 10 Show details.
inline constexpr int kToolbarImageCount = 11;
[[nodiscard]] QIcon ToolbarImage(int number);
// Resource path of a toolbar image, for tests that compare which image is shown.
[[nodiscard]] QString ToolbarImagePath(int number);

// Session state images by number: 1 yellow, 2 red, 3 green, 4 dark yellow, 5 dark red,
// 6 dark green, 7 grey disc, 8 check mark. Drawn alike on selected lines.
[[nodiscard]] QIcon StateImage(int number);

[[nodiscard]] QIcon AppIcon();
// Any picture of the resource file drawn at `width` x `height` device-independent pixels.
[[nodiscard]] QPixmap Render(const QString& path, int width, int height, qreal pixelRatio = 1.0);

}  // namespace tw::Pictures
