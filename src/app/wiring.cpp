#include "app/wiring.h"

#include "app/stand_ins.h"
#include "board/card_reader.h"

void wire_modules() {
  CardFlowLinks card;
  card.selected_gun = stand_in_selected_gun;
  card.authorize = stand_in_card_authorize;
  card.bind_card = stand_in_bind_card;
  M1Card_Wire(card);
}
