<?php
class duplicate { function v() { return 'first duplicate'; } }
