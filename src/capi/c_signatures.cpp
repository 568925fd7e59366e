// Each instance function's argument names and what it does, for bindings
// that give arguments their names (vorn_signatures). The commands' argument
// kinds come from the command table; this table adds the names, which the
// compile-time check below holds to the table row for row.

#include <vorn/vorn.h>

#include <array>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace {

// Gives bindings a text with each listed function's argument letters, argument names and a
// sentence of help. A row of the signatures table holds names and help; its letters are either its
// own or, where they equal this marker, looked up in the command table by lettersOf(). During
// compilation complete() matches the two tables in both directions and counts the names against
// the letters. Because of that, vorn_signatures() can split the names at run time with the same
// steps and no checks.
constexpr std::string_view FromTable = "*";

struct Signature {
  std::string_view method;
  std::string_view letters;  // FromTable for a command: its row's arguments
  // The blank-separated groups follow the order of the letters. In "Relogio Codigo
  // Segunda,Terca,Quarta,Quinta,Sexta,Sabado,Domingo" there are three groups, the last with seven
  // names for one letter.
  std::string_view names;    // one per letter, blank-separated; a 7 or an F has its names comma-separated
  // Must hold no tab, since a tab marks where it starts in the output, and no newline, since that
  // ends the entry.
  std::string_view doc;
};

// clang-format off
constexpr std::array signatures{
  // The line and holiday settings (no frame is sent).
  Signature{"ClosePort", "", "", "Closes the port if it is open."},
  Signature{"setTipoComunicacao", "i", "Tipo",
            "0: plain line, DTR on now; 1: half-duplex line, DTR on only while sending; else DTR never touched."},
  Signature{"setTempoDTR", "ii", "Tx Rx", "Guard times in ms before and after sending on a line of type 1."},
  Signature{"setDirectionControl", "i", "Direcao",
            "Which line switches a half-duplex line's direction (DirectionControl); 8007 where the driver has no "
            "RS-485 mode."},
  Signature{"setEchoSuppression", "i", "on", "Drops the echo of each frame sent (a converter that echoes), if on."},
  Signature{"setLowLatency", "i", "on", "Asks a USB adapter's driver for its low-latency mode at InitComPort, if on."},
  Signature{"setReplyTimeoutInForce", "i", "ms",
            "Puts a reply time-out read with replyTimeoutInForce back in force (1 ms or more), so that a command sent "
            "for someone else leaves the host's own timing as it was."},
  Signature{"ResetaFeriados", "", "", "Empties the holiday list (sends nothing)."},
  Signature{"IncluiFeriado", "ii", "Dia Mes", "Appends a holiday; error 9 when 31 are already listed."},
  // The commands.
  Signature{"rtInsereCartao", FromTable, "Relogio Cartao Senha",
            "Puts a card (16 digits) with its password (6 digits) into the control list."},
  Signature{"rtRetiraCartao", FromTable, "Relogio Cartao", "Takes a card (16 digits) out of the control list."},
  Signature{"rtLimpaListaControle", FromTable, "Relogio",
            "Empties the control list. Leaves a 2000 ms reply time-out in force."},
  Signature{"rtAtualizaData", FromTable, "Relogio Data", "Sets the clock; Data omitted is the present local time."},
  Signature{"rtTipoAcionamento", FromTable, "Relogio tipoAcionamento",
            "Tells the terminal which actuator it drives (EnTipoAcionamento)."},
  Signature{"rtColetaMantendo", FromTable, "Relogio", "Collects the next record, leaving it in the terminal."},
  Signature{"rtColetaEliminando", FromTable, "Relogio",
            "Collects the next record and has the terminal remove it (one attempt)."},
  Signature{"rtEnviaMsg", FromTable, "Relogio msgDisplay", "Shows a 16-character text, padded with blanks or cut."},
  Signature{"rtEnviaLiberacao", FromTable, "Relogio TipoLiberacao Senha Cartao Direcao",
            "Orders a release; the password goes with LiberaAcessoComSenha, the card with "
            "LiberaAcessoRespNumCartao, the direction unless omitted."},
  Signature{"rtEnviaSinalSonoro", FromTable, "Relogio SinalSonoro", "Makes the terminal beep (EnSinalSonoro)."},
  Signature{"rtTipoViolacao", FromTable, "Relogio ViolacaoEntrada ViolacaoSaida",
            "Sets how a violation is signalled at the entrance and at the exit (EnViolacao)."},
  Signature{"rtParametros", FromTable,
            "Relogio tipoLiberacaoEntrada tipoLiberacaoSaida ConsultaPorSenha ConsultaPorMestre PermissoesLocais "
            "DigitosDoCartao",
            "Sets the access parameters; DigitosDoCartao goes as a plain byte."},
  Signature{"rtLerTeclado", FromTable, "Relogio Finalizador Mascara numeroDigitos",
            "Asks the terminal to read numeroDigitos digits from its keypad."},
  Signature{"baInsereCartao", FromTable, "Relogio Cartao Limite NumeroMsg Jornada",
            "Programs a card (16 digits) with its access limit, message number (0..15) and schedule code."},
  Signature{"baRetiraCartao", FromTable, "Relogio Cartao", "Removes a programmed card (16 digits)."},
  Signature{"baLimpaProgramacao", FromTable, "Relogio Lista", "Clears a programmed list in the terminal (TipoLista)."},
  Signature{"baAtualizaFeriados", FromTable, "Relogio", "Sends the holiday list kept by IncluiFeriado."},
  Signature{"baAtualizaData", FromTable, "Relogio Data", "Programs the clock; Data omitted is the present local time."},
  Signature{"baProgramaMsg", FromTable, "Relogio msgNumero msgDisplay",
            "Stores display message msgNumero (EnMensagem), 16 characters."},
  Signature{"baProgramaAcionamento", FromTable, "Relogio Tipo tempoAcionamento",
            "Programs the actuator type and its time (exactly four digits)."},
  Signature{"baAlteraTurno", FromTable,
            "Relogio Codigo iHora1,iMinuto1,fHora1,fMinuto1,iHora2,iMinuto2,fHora2,fMinuto2,iHora3,iMinuto3,fHora3,"
            "fMinuto3,iHora4,iMinuto4,fHora4,fMinuto4",
            "Programs a shift: four windows from iHora:iMinuto to fHora:fMinuto (two digits each)."},
  Signature{"baProgramaSirene", FromTable,
            "Relogio Codigo horaToque minutoToque Tipo Duracao Segunda,Terca,Quarta,Quinta,Sexta,Sabado,Domingo",
            "Programs a siren entry: time, output, duration, and whether it rings each weekday (Ligado: it rings)."},
  Signature{"baLimpaBufferColeta", FromTable, "Relogio", "Clears the terminal's record buffer."},
  Signature{"baSalvaPonteiroColeta", FromTable, "Relogio", "Saves the collection pointer."},
  Signature{"baRestauraPonteiroColeta", FromTable, "Relogio", "Restores the saved collection pointer."},
  Signature{"baColetaEliminando", FromTable, "Relogio",
            "Collects the next record and has the terminal remove it (one attempt)."},
  Signature{"baColetaMantendo", FromTable, "Relogio", "Collects the next record, leaving it in the terminal."},
  Signature{"baAlteraJornada", FromTable, "Relogio Codigo Segunda,Terca,Quarta,Quinta,Sexta,Sabado,Domingo",
            "Programs a working-day schedule: a shift code for each day, Monday to Sunday."},
  Signature{"baInsereCodAlternativo", FromTable, "Relogio CodAlternativo Cartao",
            "Ties an alternate code (6 digits) to a card (16 digits)."},
  Signature{"baRetiraCodAlternativo", FromTable, "Relogio CodAlternativo", "Removes an alternate code (6 digits)."},
  Signature{"baIniciaBackUp", FromTable, "Relogio", "Starts a backup in the terminal."},
  Signature{"baProgramaContadorAcesso", FromTable, "Relogio Hora Minuto",
            "Programs the access counter's time of day (two digits each)."},
  Signature{"baProgramaAmostragem", FromTable, "Relogio Amostragem", "Programs the sampling byte (0..255)."},
  Signature{"baProgramaHorarioVerao", FromTable, "Relogio diaInicio mesInicio diaFim mesFim",
            "Programs the daylight-saving period, from day/month to day/month."},
  Signature{"baSolicitaStatus", FromTable, "Relogio", "Asks for the terminal's status digits."},
};
// clang-format on

// Whether `method` has a row in the command table. By value, not through
// find()'s pointer: a sanitizer build does not take a pointer compared with
// null as a constant expression.
constexpr bool inTable(std::string_view method) {
  for (const auto& c : vorn::commands::table)
    if (c.method == method) return true;
  return false;
}

// Used by both the compile-time check and the output, so the letters checked are the letters
// printed.
constexpr std::string_view lettersOf(const Signature& s) {
  if (s.letters != FromTable) return s.letters;
  for (const auto& c : vorn::commands::table)
    if (c.method == s.method) return c.arguments;
  // An empty result looks just like a function without arguments, which is why complete() asks
  // inTable() before it relies on this.
  return {};
}

// How many names a letter takes.
constexpr std::size_t width(char letter) { return letter == '7' ? 7 : letter == 'F' ? 16 : 1; }

// Every command has one row, and every row a name for each of its arguments.
consteval bool complete() {
  for (const auto& c : vorn::commands::table) {
    int rows = 0;
    for (const Signature& s : signatures)
      if (s.method == c.method) ++rows;
    // 0 means a command without a row here, 2 or more a command described twice.
    if (rows != 1) return false;
  }
  for (const Signature& s : signatures) {
    // The opposite direction: a misspelt or removed command name is caught here, as the loop above
    // only visits names the command table has.
    if (s.letters == FromTable && !inTable(s.method)) return false;
    std::string_view letters = lettersOf(s), names = s.names;
    for (char l : letters) {
      std::size_t blank = names.find(' ');
      std::string_view group = names.substr(0, blank);
      std::size_t commas = 0;
      for (char ch : group) commas += ch == ',' ? 1 : 0;
      // The test for an empty group is not redundant: no commas plus one equals the width of an
      // ordinary letter, so a missing name would otherwise pass. A 7 needs six commas, an F
      // fifteen.
      if (group.empty() || commas + 1 != width(l)) return false;
      // On the last group blank is npos, and npos + 1 wraps to 0, so substr would return the same
      // group again instead of nothing.
      names = blank == std::string_view::npos ? std::string_view{} : names.substr(blank + 1);
    }
    // Whatever is left in names has no letter to belong to.
    if (!names.empty() || s.doc.find('\t') != std::string_view::npos) return false;
  }
  return true;
}
// Adding a command to the command table stops this file from compiling until it has a row here.
// The message is the same whichever test failed.
static_assert(complete(), "every command has one row, with a name for each of its arguments");

}  // namespace

// One line per row: setTempoDTR gives "setTempoDTR i:Tx i:Rx", a tab, its help and a newline.
// ClosePort, without arguments, has the tab right after its name.
extern "C" const char* vorn_signatures(void) {
  static const std::string list = [] {
    std::string s;
    for (const Signature& sig : signatures) {
      s += sig.method;
      std::string_view letters = lettersOf(sig), names = sig.names;
      for (char l : letters) {
        std::size_t blank = names.find(' ');
        s += ' ';
        s += l;
        s += ':';
        // A group of several names goes out whole, commas included, behind its single letter.
        s += names.substr(0, blank);
        names = blank == std::string_view::npos ? std::string_view{} : names.substr(blank + 1);
      }
      // Help texts contain blanks and colons, so only the first tab tells a reader where the
      // arguments end.
      s += '\t';
      s += sig.doc;
      s += '\n';
    }
    return s;
  }();
  // Owned by the library and built once; the caller reads it and must not free it.
  return list.c_str();
}
