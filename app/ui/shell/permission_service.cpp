/*
 * Serves the permission channel of one window's engine; the handler's captured shared_ptr keeps
 * the service alive for as long as the handler itself exists.
 */
#include "app/ui/shell/permission_service.h"

namespace kavora {

void RegisterPermissionPlugin(WindowController& controller,
                              std::shared_ptr<InputAccessProbe> probe) {
  auto service = std::make_shared<PermissionService>(std::move(probe));
  controller.SetChannelHandler(QString::fromLatin1(kPermissionChannel),
                               [service](const QString& method, const QVariant& arguments) {
                                 return service->HandleMethodCall(method, arguments);
                               });
}

}  // namespace kavora
