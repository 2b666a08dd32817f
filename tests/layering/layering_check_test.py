#!/usr/bin/env python3
"""The layering check itself: a small tree with one break of each kind is refused line by
line, and the same tree without them passes."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import layering_check  # noqa: E402


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


class LayeringCheckTest(unittest.TestCase):
    def test_each_kind_of_break_is_reported_where_it_is(self):
        cases = [
            # (file, text, expected problem or None)
            ("src/net/ring_buffer.cpp", '#include "patching/patch_client.h"\n', "layer net includes patching/patch_client.h"),
            ("src/ui/trace.cpp", '#include "net/sync_stream.h"\n', "layer ui includes net/sync_stream.h"),
            ("src/protocol/protocol.cpp", '#include "port/files.h"\n', "layer protocol includes port/files.h"),
            ("tools/root/catalogue.cpp", '#include "patching/download.h"\n', "layer root includes patching/download.h"),
            ("tools/server/patch_server.cpp", '#include "install/safe_path.h"\n', "layer server includes install/safe_path.h"),
            ("tools/pack/main.cpp", '#include "net/sync_stream.h"\n', "layer pack includes net/sync_stream.h"),
            ("tools/pack/publish.cpp", '#include "server/patch_server.h"\n', "layer pack includes server/patch_server.h"),
            ("src/patching/download.cpp", '#include "root/catalogue.h"\n', "layer patching includes root/catalogue.h"),
            ("tools/pack/package.cpp", "#include <unistd.h>\n", "platform header <unistd.h>"),
            ("src/install/expansion.cpp", "#include <windows.h>\n", "platform header <windows.h>"),
            ("src/port/files.cpp", "#include <sys/stat.h>\n", "platform header <sys/stat.h>"),
            ("src/patching/download.cpp", "#ifdef _WIN32\n#endif\n", "_WIN32 outside"),
            ("src/patching/patch_client.cpp", '#include "install/installer.h"\n#include "ui/trace.h"\n', None),
            ("src/port/files_posix.cpp", "#include <sys/stat.h>\n#include <unistd.h>\n", None),
            ("src/app/win32/winmain.cpp", '#include <windows.h>\n#include "patching/patch_client.h"\n', None),
            ("src/net/socket_api_win32.cpp", "#include <winsock2.h>\n#ifdef _WIN32\n#endif\n", None),
            ("tools/server/patch_server.cpp", '#include <sys/socket.h>\n#include "root/catalogue.h"\n', None),
            ("tools/pack/main.cpp", '#include "install/installer.h"\n#include "root/catalogue.h"\n', None),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel), tempfile.TemporaryDirectory() as root:
                write(root, rel, text)
                problems = layering_check.check_tree(root)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])
                    self.assertTrue(problems[0].startswith(rel + ":"), problems[0])


if __name__ == "__main__":
    unittest.main()
