<?php
// Superglobals that PHP fills only once a script names them: a function of an included
// script reads them, while this script never names them itself.
require __DIR__ . '/inc/server_reader.php';
echo report(), "\n";
