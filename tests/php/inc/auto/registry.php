<?php
class Registry { const NAME = 'the registry'; }
