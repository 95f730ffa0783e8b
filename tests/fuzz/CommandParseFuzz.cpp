// The command mailslot's parsers on arbitrary messages: decoding (UTF-16 with
// its mark, or 8-bit text), the verb and argument, "rename", "ptz" and the
// "addcam" name check. Beside the sanitizers it checks that the verb holds no
// ":", that a split rename gives back its argument, and that a "ptz" camera
// name is a prefix of the argument.

#include "app/CommandMailslot.h"
#include "app/CommandVerbs.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(size));
    const MailslotCommand command = ParseMailslotCommand(message);
    if (command.verb.contains(u':'))
        std::abort();

    const RenameArgument rename = ParseRenameArgument(command.argument);
    if (!rename.newName.isEmpty() && rename.oldName + u'~' + rename.newName != command.argument)
        std::abort();
    if (rename.newName.isEmpty() && rename.oldName != command.argument
        && rename.oldName + u'~' != command.argument)
        std::abort();

    for (const char16_t* verb : {u"ptz", u"audio"}) {
        const std::optional<CameraCommand> camera
            = CameraCommandOf({QString::fromUtf16(verb), command.argument});
        if (!camera || !command.argument.startsWith(camera->camera))
            std::abort();
    }
    (void)AddCamNameFault(command.argument);
    return 0;
}
