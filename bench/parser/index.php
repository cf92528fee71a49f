<?php
// The parser library's page: every input file of inputs/ lexed, parsed, printed back
// (and the printout parsed again and compared for one file in five), and its tree
// counted; one line per file, the library's classes loaded by the autoloader.
spl_autoload_register(function ($class) {
    if (strncmp($class, 'Qp\\', 3) === 0) {
        require __DIR__ . '/lib/' . str_replace('\\', '/', substr($class, 3)) . '.php';
    }
});

$files = glob(__DIR__ . '/inputs/*.q');
sort($files);
$all = '';
foreach ($files as $i => $file) {
    $tree = Qp\Parser::parseSource(file_get_contents($file));
    $text = $tree->accept(new Qp\Printer());
    if ($i % 5 == 0 && Qp\Parser::parseSource($text)->accept(new Qp\Printer()) !== $text) {
        echo "round trip differs: ", basename($file), "\n";
    }
    $stats = new Qp\Stats();
    $stats->walk($tree);
    $line = basename($file) . ' ' . md5($text) . ' ' . $stats->summary() . "\n";
    echo $line;
    $all .= $line;
}
echo "files ", count($files), " included ", count(get_included_files()), "\n";
echo "sum ", md5($all), "\n";
echo "end\n";
