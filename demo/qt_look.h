// The demo's look: Qt's Fusion style and a small sans font close to the classic dialog font.
#pragma once

class QApplication;

namespace soundparts {

void ApplyDemoLook(QApplication& app);

}  // namespace soundparts
