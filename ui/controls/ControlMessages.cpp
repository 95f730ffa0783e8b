/*
 * Keeps one prompt sink pointer for the whole program and routes control messages: prompt ids go
 * to that sink, commands to the control's parent widget. The sink is not owned here.
 */
#include "ui/controls/ControlMessages.h"

#include <QWidget>

namespace zk {

namespace {

IPromptSink* g_promptSink = nullptr;

} // namespace

void SetPromptSink(IPromptSink* sink)
{
    g_promptSink = sink;
}

IPromptSink* PromptSink()
{
    return g_promptSink;
}

void SendMessageString(unsigned id)
{
    if (g_promptSink)
        g_promptSink->SetPrompt(id);
}

bool SendCommandToParent(QWidget* control, unsigned id)
{
    if (!control)
        return false;
    auto* target = dynamic_cast<ICommandTarget*>(control->parentWidget());
    return target && target->OnCommand(id, control);
}

} // namespace zk
