// Listed last in the library, so this runs after every other initializer of the library.
namespace korva::sim::board::detail {
void load();
}

__attribute__((constructor)) static void korva_sim_board_load() { korva::sim::board::detail::load(); }
