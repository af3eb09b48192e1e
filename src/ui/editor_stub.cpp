// The pages of the configuration editor where the editor is not built.

#include "ui/editor_stub.h"

#include "ui/status.h"

bool interface_page_config(std::string& body, CGIMap&, CONNECTION_T*) {
    interface_not_available(body, "Configuration editor");
    return true;
}

bool interface_page_save(std::string& body, CGIMap&, CONNECTION_T*) {
    interface_not_available(body, "Save settings");
    return true;
}

bool interface_page_load(std::string& body, CGIMap&, CONNECTION_T*) {
    interface_not_available(body, "Load settings");
    return true;
}
