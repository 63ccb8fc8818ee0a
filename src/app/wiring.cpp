#include "app/wiring.h"

#include <cstring>

#include "app/stand_ins.h"
#include "board/card_reader.h"
#include "core/station_version.h"
#include "host/command_runner.h"
#include "host/sandbox.h"
#include "host/web_listen.h"
#include "storage/web_user_store.h"
#include "ui/web/web_records.h"
#include "ui/web/web_server.h"

void wire_modules() {
  CardFlowLinks card;
  card.selected_gun = stand_in_selected_gun;
  card.authorize = stand_in_card_authorize;
  card.bind_card = stand_in_bind_card;
  M1Card_Wire(card);
}

void WebServerStart() {
  web::WebServerOptions options;
  options.listen = host::web_listen_address();
  options.webRoot = host::platform_path("/var/web_console");
  options.uploadRoot = host::platform_path("/tmp/web_upload");
  options.usersDb = host::platform_path(kWebUsersDbPath);
  options.ordersDb = host::platform_path(web::kOrdersDbPath);
  options.faultsDb = host::platform_path(web::kErrorRecordDbPath);
  web::WebNeighbours& links = options.neighbours;
  links.get_all_configuration = stand_in_get_all_configuration;
  links.change_configuration = stand_in_change_configuration;
  links.restore_ocpp_factory_defaults = stand_in_restore_ocpp_factory_defaults;
  links.stop_all_active_transactions = stand_in_stop_all_active_transactions;
  links.schedule_uploaded_upgrade = stand_in_schedule_uploaded_upgrade;
  links.request_sd_upgrade = stand_in_request_sd_upgrade;
  links.net_status = stand_in_net_status;
  links.board_version = [] {
    return std::string(BoardVersionText, strnlen(BoardVersionText, sizeof BoardVersionText));
  };
  links.reboot = [] { host::reboot_station(); };
  web_server_start(std::move(options));
}

void WebServerStop() { web_server_stop(); }
