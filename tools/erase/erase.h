// ERASE: deletes one EOS file, giving its blocks back to the free space when it
// is the last file, else marking its entry deleted.
#pragma once

namespace eos::erase {

int main(int argc, char* argv[]);

} // namespace eos::erase
