/*
 * Fills the web server's environment from the application object. The running flag and port are
 * passed as pointers and the three callbacks capture `app` by reference, so the application object
 * must outlive the environment and whatever uses it.
 */
#include "app/AppWebServer.h"

#include "app/ZorvKelmApp.h"

namespace zk::web {

WebServerEnvironment AppWebServerEnvironment(CZorvKelmApp& app)
{
    WebServerEnvironment environment;
    environment.registryRoot = app.m_registryRoot;
    environment.consoleMode = app.consoleMode;
    environment.running = &app.running;
    environment.port = &app.m_webServerPort;
    environment.loginRecorded = [&app](uint32_t peerAddress, const QString& user) {
        app.m_keyedTexts.SetKeyedText(peerAddress, user);
    };
    environment.getClipPath = [&app](size_t position, QString& relativePath, zk::FILETIME& fileTime) {
        return app.GetClipPath(position, relativePath, fileTime);
    };
    environment.clipIndexGeneration = [&app] { return app.ClipIndexGeneration(); };
    return environment;
}

} // namespace zk::web
