#pragma once
// Whether the game directory holds mods and the game's mod tool.

#include "foundation/Optional.h"
#include "foundation/files/Path.h"

#include <QObject>

namespace orv::orvmod_handling {

class ModsDetector : public QObject {
    Q_OBJECT

public:
    ModsDetector(holvex::file_system::Path gameDirectory, QObject* parent);

    /// Mods are found when the "mods" folder of the game directory has at least one entry and
    /// "tools/orvmod/bin/orvMod.exe" is a file; both are always checked. Stores the answer and
    /// emits modsFound or modsNotFound.
    void detect();

    /// The answer of the last detect; empty before the first.
    holvex::fundamentals::Optional<bool> detectionResult() const { return detectionResult_; }

signals:
    void modsFound();
    void modsNotFound();

private:
    holvex::file_system::Path gameDirectory_;
    holvex::fundamentals::Optional<bool> detectionResult_;
};

} // namespace orv::orvmod_handling
