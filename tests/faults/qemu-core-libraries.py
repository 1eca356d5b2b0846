# For gdb, from tests/faults/qemu-core-backtrace: loads the symbols of each file the dynamic
# linker's list in a qemu-user core names, at the address the list gives. qemu's cores hold the
# memory but no list of mapped files, so gdb alone names no frame outside the program.
import os

import gdb

interpreter_base = int(os.environ["CORE_INTERPRETER_BASE"], 0)
r_debug_offset = int(os.environ["CORE_R_DEBUG_OFFSET"], 0)
pointer = int(os.environ["CORE_POINTER_SIZE"])
program = os.environ["CORE_PROGRAM"]
inferior = gdb.selected_inferior()


def word(address):
    return int.from_bytes(bytes(inferior.read_memory(address, pointer)), "little")


def text(address):
    out = bytearray()
    while True:
        byte = bytes(inferior.read_memory(address + len(out), 1))
        if byte == b"\0":
            return out.decode()
        out += byte


# struct r_debug: an int, then the list; struct link_map: l_addr, l_name, l_ld, l_next.
entry = word(interpreter_base + r_debug_offset + pointer)
while entry:
    load_address, name_address = word(entry), word(entry + pointer)
    name = (text(name_address) if name_address else "") or program
    print("%#x %s" % (load_address, name))
    gdb.execute("add-symbol-file %s -o %#x" % (name, load_address), to_string=True)
    entry = word(entry + 3 * pointer)
